// Faults the host view notices become failures of the running test.
#include <gtest/gtest.h>

#include "hostview/HostView.h"

namespace hv {

void ReportFault(const char* what, int32_t value) {
    ADD_FAILURE() << what << " (" << value << ")";
}

}  // namespace hv
