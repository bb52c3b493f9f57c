#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

namespace kesto::mesh {

// What a fetch from a peer may take, in time and bytes.
struct FetchLimits {
    std::chrono::milliseconds connect{3000};
    std::chrono::milliseconds total{10000};
    std::size_t maxBody = 4 * 1024 * 1024;
};

struct FetchAnswer {
    unsigned status = 0;
    std::string body;
    // Header names in lower case.
    std::map<std::string, std::string> headers;
};

// Fetches one path from a peer over HTTP. Throws std::runtime_error when the
// peer cannot be reached, does not answer within the limits, or sends more.
class IStoreSyncHttpRequestExecutor {
public:
    virtual ~IStoreSyncHttpRequestExecutor() = default;
    virtual FetchAnswer Get(const std::string& address, int port, const std::string& target,
                            const std::map<std::string, std::string>& headers) = 0;
};

class StoreSyncHttpRequestExecutor : public IStoreSyncHttpRequestExecutor {
public:
    explicit StoreSyncHttpRequestExecutor(FetchLimits limits = {}) : limits_(limits) {}
    FetchAnswer Get(const std::string& address, int port, const std::string& target,
                    const std::map<std::string, std::string>& headers) override;

private:
    FetchLimits limits_;
};

}  // namespace kesto::mesh
