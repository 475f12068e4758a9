// The export worker: rewrites the clock files for video software.
#pragma once

#include <stop_token>

#include "server/service.h"

namespace tavrin {

// Body of thread "export-worker".
void export_worker(Service& svc, std::stop_token st);

}  // namespace tavrin
