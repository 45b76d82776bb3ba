// libcurl's process-wide set-up, done once before the first handle.
#pragma once

namespace foundation::loading {

void initialiseCurl();

}  // namespace foundation::loading
