#include "kesto-utils/Signal.h"

#include "kesto-utils/Log.h"

namespace kesto::detail {

void ReportSlowSlot(std::chrono::microseconds elapsed)
{
    LOG(WARNING) << "Mainloop execution of signal slot takes long time: " << elapsed.count() << " us";
}

}  // namespace kesto::detail
