// The whole service: a Service with every part above server/ made, in the
// order of the initialisation (the card's files, the WebSocket registries,
// the relay link, the show integrations), and the workers and request
// handler that run_server() and stop() drive.
#pragma once

#include <memory>

#include "server/service.h"

namespace tavrin {

// The Service's assembly (Service::Assembly): `Service svc(opts, assemble_service)`.
std::unique_ptr<ServiceParts> assemble_service(Service& svc);

// A new Service, assembled. Throws StartupError.
std::unique_ptr<Service> make_service(ServiceOptions opts);

}  // namespace tavrin
