/*
 * Lets one process-wide hook decide the outcome of file calls: PassFileCall returns 0 while none
 * is set, otherwise the hook's error, which it also puts in errno.
 */
#include "kesto-utils/FileCalls.h"

#include <atomic>
#include <cerrno>

namespace kesto {
namespace {

std::atomic<FileCallHook> gHook{nullptr};

}  // namespace

void SetFileCallHook(FileCallHook hook)
{
    gHook = hook;
}

int PassFileCall(FileCall call, const std::string& path)
{
    const FileCallHook hook = gHook.load(std::memory_order_relaxed);
    if (hook == nullptr) {
        return 0;
    }
    const int error = hook(call, path.c_str());
    if (error != 0) {
        errno = error;
    }
    return error;
}

}  // namespace kesto
