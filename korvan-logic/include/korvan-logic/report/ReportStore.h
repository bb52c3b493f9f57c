#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kesto-utils/Types.h"
#include "korvan-logic/report/IReportStore.h"
#include "korvan-logic/sampling/ISamplingArchive.h"

namespace korvan::user {
class LoginService;
class UserManager;
}  // namespace korvan::user

namespace korvan::report {

// Stand-in until the SQLite report store is built: keeps the audit trail in
// memory for the life of the process and logs every entry. Entries carry the
// real-time clock and the user logged in at the instrument. Any thread.
class ReportStore : public IReportStore, public ISamplingArchive {
public:
    struct Entry {
        kesto::DateTime time = 0;
        int category = 0;
        std::string message;
        std::string parameter;
        std::string user;
    };
    using Clock = kesto::DateTime (*)();

    // databasePath: where the database will live; nothing is written there yet.
    explicit ReportStore(std::string databasePath, Clock clock = nullptr);

    // Sources of the user stamped on new entries; held without owning them.
    void SetUserSources(std::shared_ptr<user::LoginService> loginService,
                        std::shared_ptr<user::UserManager> userManager);
    // Seconds of the newest entry, 0 when there is none.
    kesto::DateTime GetLastEntryTime() const;
    std::vector<Entry> GetEntries() const;
    const std::string& GetDatabasePath() const { return databasePath_; }

    void Write(int category, const std::string& message) override;
    void WriteWithParameter(int category, const std::string& message, const std::string& parameter,
                            std::uint8_t flag) override;
    void WriteWithParameter(int category, const std::string& message, const std::string& parameter) override;
    void WriteWithKeyValue(int category, const std::string& message, const std::string& key,
                           const std::string& value) override;
    void WriteWithInteger(int category, const std::string& message, int value) override;
    void WriteWithValue(int category, const std::string& message, kesto::ReportValueUnit unit, float value) override;
    void WriteCode(kesto::ErrorCode code) override;
    void WriteCodeWithParameter(kesto::ErrorCode code, const std::string& parameter) override;

    std::size_t GetSamplingCount() override { return 0; }

private:
    void Add(int category, const std::string& message, const std::string& parameter);
    std::string CurrentUser() const;

    std::string databasePath_;
    Clock clock_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::weak_ptr<user::LoginService> loginService_;
    std::weak_ptr<user::UserManager> userManager_;
};

}  // namespace korvan::report
