// A token image as a browser presents it: read through the CRC pages and the
// entry dictionary into a token; whatever was read must export again.
#include <cstddef>
#include <cstdint>

#include "korvan-logic/user/token/TokenMemory.h"
#include "korvan-logic/user/token/UserToken.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    korvan::token::TokenMem memory(4096, 32);
    if (size > 0) {
        memory.Write(0, data, static_cast<int>(size > 4096 ? 4096 : size));
    }
    korvan::token::CrcToken crc(memory);
    korvan::token::CachedToken cached(crc);
    korvan::user::token::UserToken token;
    if (token.ImportFromMemory(cached) > 0) {
        token.GetUserType();
        token.GetFullName();
        token.GetTrainingExpiration();
        token.IsPasswordCorrect("password");
        korvan::token::TokenMem out(8192, 32);
        korvan::token::CrcToken outCrc(out);
        korvan::token::CachedToken outCached(outCrc);
        token.ExportToMemory(outCached);
    }
    return 0;
}
