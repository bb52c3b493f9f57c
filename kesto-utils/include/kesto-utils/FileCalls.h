#pragma once

#include <string>

namespace kesto {

// Every step of a file change that must survive a crash (a replacement, a
// rename, an in-place rewrite, a removal) passes here first. Tests set a hook
// to stop the process at any one of those steps, or to refuse it as a full
// medium would, and then check what the next start finds.
enum class FileCall {
    kCreate,         // a new file (it takes a new block)
    kAppend,         // data written past the file's end
    kOverwrite,      // data written over bytes the file already has
    kSync,           // data pushed to the medium
    kRename,
    kRemove,
    kSyncDirectory,
};

// Returns 0 to let the step run, or the errno it fails with. Null: no hook.
using FileCallHook = int (*)(FileCall call, const char* path);

// Only tests set a hook, before any thread makes file calls.
void SetFileCallHook(FileCallHook hook);

// 0 to go on; otherwise errno is set to the hook's answer, which is returned.
int PassFileCall(FileCall call, const std::string& path);

}  // namespace kesto
