/*
 * Copies each dispatched log message into one list shared by the whole process, which the methods
 * of the capture object read. The constructor empties the list before it installs the callback,
 * while the destructor only removes the callback. The list and the callback id are not tied to an
 * object, so captures alive at the same time share their entries.
 */
#include "kesto-utils/testing/LogCapture.h"

#include <mutex>

#include "kesto-utils/Log.h"

namespace kesto::testing {
namespace {

std::mutex gMutex;
std::vector<LogCapture::Entry> gEntries;

class CaptureCallback : public el::LogDispatchCallback {
protected:
    void handle(const el::LogDispatchData* data) override
    {
        const el::LogMessage* message = data->logMessage();
        // Messages can be logged from several threads, so writing and reading take the same lock.
        std::lock_guard lock(gMutex);
        gEntries.push_back({el::LevelHelper::convertToString(message->level()), message->message()});
    }
};

constexpr const char* kCallbackId = "kesto-testing-capture";

}  // namespace

LogCapture::LogCapture()
{
    Clear();
    el::Helpers::installLogDispatchCallback<CaptureCallback>(kCallbackId);
}

LogCapture::~LogCapture()
{
    el::Helpers::uninstallLogDispatchCallback<CaptureCallback>(kCallbackId);
}

std::vector<LogCapture::Entry> LogCapture::Entries() const
{
    std::lock_guard lock(gMutex);
    // Hands out a copy, so the caller can walk it while logging goes on.
    return gEntries;
}

int LogCapture::Count(const std::string& text) const
{
    std::lock_guard lock(gMutex);
    int count = 0;
    for (const auto& entry : gEntries) {
        if (entry.message.find(text) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

void LogCapture::Clear()
{
    std::lock_guard lock(gMutex);
    gEntries.clear();
}

}  // namespace kesto::testing
