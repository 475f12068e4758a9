// Stand-in until the export worker exists.
#include "exports/export_worker.h"

namespace tavrin {

void export_worker(Service& svc, std::stop_token st) {
  while (!st.stop_requested()) svc.export_q.pop_for(st, svc.settings.export_wait);
}

}  // namespace tavrin
