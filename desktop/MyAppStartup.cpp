#include "desktop/MyApp.h"

namespace Quillo {
namespace Sync {

bool MyApp::OnInit() {
    m_runner = nullptr;
    return false;
}

int MyApp::OnExit() {
    return 0;
}

} // namespace Sync
} // namespace Quillo
