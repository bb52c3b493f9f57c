// One password verification of a local user: the current Argon2id form at the
// limits new records get, beside the older BLAKE2b form, in the same run.
#include <benchmark/benchmark.h>

#include "korvan-logic/user/User.h"

namespace {

using korvan::user::User;

User MakeUser(const std::string& algorithm)
{
    // Build with the current form, then re-read the fields in the wanted one.
    User current("bench", "B", "U", kesto::UserType::kOperator, kesto::UserStatus::kActive, "secret-Password1", 0, 0,
                 std::nullopt, {}, 0, 0, 0);
    User record("bench", "B", "U", kesto::UserType::kOperator, kesto::UserStatus::kActive, kesto::Binary{},
                current.GetSalt(), algorithm, 0, 0, std::nullopt, {}, 0, 0, 0);
    kesto::Binary hash;
    record.ComputePasswordHash("secret-Password1", hash);
    return User("bench", "B", "U", kesto::UserType::kOperator, kesto::UserStatus::kActive, hash, current.GetSalt(),
                algorithm, 0, 0, std::nullopt, {}, 0, 0, 0);
}

void BM_VerifyArgon2id(benchmark::State& state)
{
    const User user = MakeUser(korvan::user::PasswordHashAlgorithm::Default());
    for (auto _ : state) {
        benchmark::DoNotOptimize(user.IsPasswordCorrect("secret-Password1"));
    }
    state.SetLabel(korvan::user::PasswordHashAlgorithm::Default());
}
BENCHMARK(BM_VerifyArgon2id)->Unit(benchmark::kMillisecond);

void BM_VerifyBlake2b(benchmark::State& state)
{
    const User user = MakeUser("");
    for (auto _ : state) {
        benchmark::DoNotOptimize(user.IsPasswordCorrect("secret-Password1"));
    }
}
BENCHMARK(BM_VerifyBlake2b)->Unit(benchmark::kMicrosecond);

}  // namespace
