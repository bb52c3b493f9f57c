#pragma once

// Instruments of one site for tests, each in a network namespace of its own
// with a private /tmp, joined by a bridge: the real user manager, mesh service
// and REST server in each, driven by one-line commands over a pipe; beside them
// hosts that send datagrams of the site. Root only (it makes namespaces).

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include "kesto-utils/Encoding.h"
#include "kesto-utils/EnumTexts.h"
#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/SystemTime.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/RecordingCommandRunner.h"
#include "korvan-logic/Startup.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/mesh-lib/DiscoveryReceiver.h"
#include "korvan-logic/mesh-lib/DiscoverySender.h"
#include "korvan-logic/mesh-lib/MeshAuth.h"
#include "korvan-logic/mesh-lib/MeshService.h"
#include "korvan-logic/mesh-lib/Store.h"
#include "korvan-logic/report/RecordingAudittrailWriter.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/user/LocalUserStore.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/PasswordRules.h"
#include "korvan-logic/user/UserClock.h"
#include "korvan-logic/user/UserDeserializer.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/web/WebServer.h"
#include "korvan-logic/web/WebSync.h"
#include "kesto-settings/SettingsValue.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SettingsRepository.h"


namespace korvan::user::site_harness {

using namespace std::chrono_literals;

inline constexpr std::uint16_t kRestPort = 9000;
inline constexpr std::uint16_t kDiscoveryPort = 1025;
inline const std::string kOpenChain = "sudo -n /usr/sbin/iptables -I MESH 1 -j ACCEPT";
inline const std::string kCloseChain = "sudo -n /usr/sbin/iptables -F MESH";

inline std::string Address(int node)
{
    return "10.98.0." + std::to_string(node);
}

// Names of namespaces and links start with MESH_PREFIX when it is set, so
// that runs beside each other can tell theirs apart.
inline std::string NamePrefix()
{
    const char* prefix = std::getenv("MESH_PREFIX");
    return prefix != nullptr && std::strlen(prefix) <= 4 ? prefix : "k";
}

// A bridge namespace and one namespace per node, each node on the bridge.
struct Site {
    explicit Site(int nodes) : id(std::to_string(getpid())), prefix(NamePrefix())
    {
        std::string setup = "set -e; ip netns add " + Bridge() + "; ip -n " + Bridge() +
                            " link add br0 type bridge; ip -n " + Bridge() + " link set br0 up; ip -n " + Bridge() +
                            " link set lo up";
        for (int node = 1; node <= nodes; ++node) {
            const std::string ns = Node(node), inside = prefix + "n" + std::to_string(node) + "-" + id,
                              outside = prefix + "b" + std::to_string(node) + "-" + id;
            setup += "; ip netns add " + ns + "; ip link add " + inside + " type veth peer name " + outside +
                     "; ip link set " + inside + " netns " + ns + "; ip link set " + outside + " netns " + Bridge() +
                     "; ip -n " + Bridge() + " link set " + outside + " master br0; ip -n " + Bridge() +
                     " link set " + outside + " up; ip -n " + ns + " link set lo up; ip -n " + ns + " addr add " +
                     Address(node) + "/24 dev " + inside + "; ip -n " + ns + " link set " + inside + " up; ip -n " +
                     ns + " route add 255.255.255.255/32 dev " + inside;
        }
        count = nodes;
        ok = geteuid() == 0 && std::system(("(" + setup + ") >/dev/null 2>&1").c_str()) == 0;
    }
    ~Site()
    {
        std::string teardown = "ip netns del " + Bridge() + " 2>/dev/null";
        for (int node = 1; node <= count; ++node) {
            teardown += "; ip netns del " + Node(node) + " 2>/dev/null";
        }
        std::system(teardown.c_str());
    }
    std::string Bridge() const { return prefix + "sb-" + id; }
    // Cuts node off the bridge (nothing it sends arrives, nothing reaches
    // it), or joins it again; true when done.
    bool Link(int node, bool up) const
    {
        return std::system(("ip -n " + Bridge() + " link set " + prefix + "b" + std::to_string(node) + "-" + id +
                            (up ? " up" : " down") + " >/dev/null 2>&1")
                               .c_str()) == 0;
    }
    std::string Node(int node) const { return prefix + "s" + std::to_string(node) + "-" + id; }

    std::string id;
    std::string prefix;
    int count = 0;
    bool ok = false;
};

// Makes `site` of that many nodes in the test's body, or skips the test where
// a site of namespaces cannot be made here. A child that is gone must fail the
// test, not end it: writes to it do not raise SIGPIPE.
#define KORVAN_SITE_OR_SKIP(site, nodes)                                                                   \
    if (geteuid() != 0 || std::system("command -v curl >/dev/null && command -v ip >/dev/null") != 0) {   \
        GTEST_SKIP() << "needs root, ip and curl";                                                         \
    }                                                                                                      \
    signal(SIGPIPE, SIG_IGN);                                                                              \
    ::korvan::user::site_harness::Site site(nodes);                                                        \
    if (!site.ok) {                                                                                        \
        GTEST_SKIP() << "network namespaces are not available here";                                       \
    }

// Output of a shell line run in node's namespace.
inline std::string RunIn(const Site& site, int node, const std::string& command)
{
    std::string output;
    FILE* pipe = popen(("ip netns exec " + site.Node(node) + " " + command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    std::size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, got);
    }
    pclose(pipe);
    return output;
}

inline std::string Curl(const Site& site, int from, int to, const std::string& path)
{
    return RunIn(site, from, "curl -s -m 20 -w '\\n%{http_code}' http://" + Address(to) + ":" +
                                 std::to_string(kRestPort) + path);
}

// Lines from a pipe; a line that arrives in pieces is kept until it is whole.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // False at the time limit or at the end of the stream.
    bool Read(std::string* line, std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (const auto cut = buffer_.find('\n'); cut != std::string::npos) {
                *line = buffer_.substr(0, cut);
                buffer_.erase(0, cut + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd wait{fd_, POLLIN, 0};
            if (poll(&wait, 1, static_cast<int>(std::min<long long>(left.count(), 50))) <= 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t got = read(fd_, chunk, sizeof chunk);
            if (got <= 0) {
                closed_ = true;
                return false;
            }
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }
    bool Closed() const { return closed_; }

private:
    int fd_;
    std::string buffer_;
    bool closed_ = false;
};

inline bool WriteLine(int fd, const std::string& line)
{
    const std::string text = line + "\n";
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Runs GLib's default context (the user manager's main loop) until done() or
// the limit.
inline bool LoopUntil(const std::function<bool()>& done, std::chrono::seconds limit = 60s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

inline void EnterNamespaces(const std::string& ns)
{
    const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        _exit(3);
    }
    close(fd);
    // A private /tmp.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "size=96m,mode=1777") != 0) {
        _exit(4);
    }
}

inline std::vector<SiteUserData> FirstUsers()
{
    return {{"sa", "Sam", "Sys", "sa-pass", kesto::UserType::kSysAdmin, 0},
            {"ua1", "Ulla", "One", "ua1-pass", kesto::UserType::kUserAdmin, 0},
            {"ua2", "Uwe", "Two", "ua2-pass", kesto::UserType::kUserAdmin, 0}};
}

// The first users of a second site, founded by sa of the first.
inline std::vector<SiteUserData> SecondUsers()
{
    return {{"sb", "Sara", "Sys", "sb-pass", kesto::UserType::kSysAdmin, 0},
            {"ub1", "Ute", "One", "ub1-pass", kesto::UserType::kUserAdmin, 0},
            {"ub2", "Udo", "Two", "ub2-pass", kesto::UserType::kUserAdmin, 0}};
}

// A user list given in Base64, written to path and read from there.
inline std::shared_ptr<kesto::JsonFile> ListFile(const std::string& base64, const std::string& path)
{
    const auto bytes = kesto::DecodeBase64(base64);
    FILE* file = fopen(path.c_str(), "w");
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
    auto list = std::make_shared<kesto::JsonFile>(nullptr);
    list->TryInitializationWith(path, true);
    return list;
}

// One instrument: answers the parent's commands, one line each, until "quit".
// Restarted with the list it had (Base64), it starts in the application's
// order: the user manager, with mesh synchronisation on, before the REST
// server, with start-up work in between.
[[noreturn]] inline void RunInstrument(const std::string& ns, int in, int out, const std::string& restartList = {},
                                       std::chrono::seconds interval = 1s)
{
    EnterNamespaces(ns);
    int status = 0;
    {
        kesto::testing::LogCapture log;
        auto runner = std::make_shared<kesto::testing::RecordingCommandRunner>();
        kesto::testing::ScopedCommandRunner scoped(runner);
        ResetPasswordRules();
        auto mainloop = std::make_shared<kesto::glib::Mainloop>();
        // The settings start as shipped and are written to the private /tmp:
        // a change is taken once it is on the medium.
        auto file = [](const char* name) {
            auto json = std::make_shared<kesto::JsonFile>(nullptr);
            json->SetWritableFile(std::string("/tmp/") + name);
            return json;
        };
        auto settings = std::make_shared<Settings>(
            mainloop, file("instrument-settings.json"), file("instrument-settings-validation.json"),
            file("instrument-secret-settings.json"), file("instrument-secret-settings-validation.json"),
            std::make_shared<report::RecordingAudittrailWriter>(), nullptr);
        Json::Value config;
        config["WebServer"]["RestApiPort"] = kRestPort;
        const settings::configuration::WebServer webSection(config, "", "WebServer");
        auto webSync = std::make_shared<web::WebSync>(
            std::make_shared<core::AppComponents>(core::AppComponents::Members{}));
        auto server = std::make_shared<web::WebServer>(&webSection, webSync);
        auto mesh = std::make_shared<kesto::mesh::MeshService>(
            kesto::mesh::MeshServiceSettings{kRestPort, kDiscoveryPort, interval, 1s, std::nullopt}, server);
        server->SetMeshComponents(mesh->GetStore(), mesh->GetReceiver(), mesh->GetAuth());
        if (restartList.empty()) {
            server->Start(nullptr);
        } else {
            const auto bytes = kesto::DecodeBase64(restartList);
            FILE* file = fopen("/tmp/local-user-list.json", "w");
            fwrite(bytes.data(), 1, bytes.size(), file);
            fclose(file);
            auto* setting = settings->GetSettingsRepository()
                                ->FindSetting<kesto::SettingsValue<kesto::MeshSynchronization>>("MeshSynchronization");
            setting->SetValue(kesto::MeshSynchronization{true});
            setting->AcceptChange("sa");
        }

        auto list = std::make_shared<kesto::JsonFile>(nullptr);
        list->TryInitializationWith("/tmp/local-user-list.json", true);
        list->SetWritableFile("/tmp/local-user-list.json");
        auto audit = std::make_shared<report::RecordingAudittrailWriter>();
        auto users = std::make_shared<UserManager>(
            nullptr, list, nullptr, audit, nullptr,
            settings->GetSettingsRepository(),
            std::make_shared<settings::configuration::UserManager>(config, "", "UserManager"), mainloop);
        users->Initialize(mesh);
        if (!restartList.empty()) {
            std::this_thread::sleep_for(1s);
            server->Start(nullptr);
        }
        mesh->OnRestServerStarted();
        auto setMesh = [&](bool on) {
            auto* setting = settings->GetSettingsRepository()
                                ->FindSetting<kesto::SettingsValue<kesto::MeshSynchronization>>("MeshSynchronization");
            setting->SetValue(kesto::MeshSynchronization{on});
            // A change counts once it is accepted.
            setting->AcceptChange("sa");
            users->UpdateMeshSynchronizationSettings();
        };
        // Users as "name:status:first name," in name order, deleted ones left out.
        auto describe = [](const std::vector<std::shared_ptr<User>>& list) {
            std::set<std::string> records;
            for (const auto& user : list) {
                if (user && !user->IsDeleted()) {
                    records.insert(user->GetUniqueName() + ":" + kesto::UserStatusToString(user->GetUserStatus()) +
                                   ":" + user->GetFirstName().value_or(""));
                }
            }
            std::string text;
            for (const auto& record : records) {
                text += record + ",";
            }
            return text;
        };
        auto count = [&runner](const std::string& command) {
            return std::count(runner->Commands().begin(), runner->Commands().end(), command);
        };

        // A web login kept across commands ("hold", "held").
        SessionId held = 0;
        std::string command;
        LineReader commands(in);
        while (true) {
            // Idle: the main loop runs (synchronised users are applied there).
            if (!commands.Read(&command, 20ms)) {
                while (g_main_context_iteration(nullptr, FALSE)) {
                }
                if (commands.Closed()) {
                    status = 6;
                    break;
                }
                continue;
            }
            std::istringstream words(command);
            std::string verb, argument;
            words >> verb >> argument;
            std::string answer;
            if (verb == "site") {
                const auto code = users->InitializeNewSite(FirstUsers());
                answer = code == 0 ? kesto::EncodeBase64(list->GetJson().toStyledString()) : "failed";
            } else if (verb == "new-site") {
                // A second site founded without a restart by the first one's
                // system administrator, logged in as the application has it.
                auto loginService = std::make_shared<LoginService>();
                users->SetLoginService(loginService);
                SessionId session = 0;
                users->OpenLoginSession(&session, "sa");
                const auto loggedIn = users->LogIn(session, "sa-pass");
                const auto code = loggedIn == 0 ? users->InitializeNewSite(SecondUsers()) : loggedIn;
                answer = code == 0 ? kesto::EncodeBase64(list->GetJson().toStyledString()) : "failed";
            } else if (verb == "users") {
                while (g_main_context_iteration(nullptr, FALSE)) {
                }
                std::set<std::string> names;
                for (const auto& user : users->GetLocalUserStore()->GetAllUsers()) {
                    names.insert(user->GetUniqueName());
                }
                for (const auto& name : names) {
                    answer += name + ",";
                }
            } else if (verb == "login") {
                // argument: the user; then the password. 0 when let in.
                std::string password;
                words >> password;
                SessionId session = 0;
                const auto opened = users->OpenLoginSession(&session, argument);
                const auto loggedIn = opened == 0 ? users->LogIn(session, password) : opened;
                answer = std::to_string(loggedIn);
                users->LogOut(session);
            } else if (verb == "join") {
                // argument: the list in Base64; then, on an instrument that
                // has users, the system administrator who joins it.
                std::string administrator;
                words >> administrator;
                SessionId session = 0;
                if (!administrator.empty()) {
                    users->OpenLoginSession(&session, administrator);
                    users->LogIn(session, administrator + "-pass");
                }
                answer = std::to_string(
                    users->JoinExistingSiteWithLocalUserList(session, ListFile(argument, "/tmp/joined.json")));
            } else if (verb == "mesh-on") {
                setMesh(true);
                answer = std::to_string(mesh->IsRunning()) + std::to_string(count(kOpenChain));
            } else if (verb == "wait-log") {
                // argument: Base64 of the text.
                const auto bytes = kesto::DecodeBase64(argument);
                const std::string text(bytes.begin(), bytes.end());
                answer = std::to_string(LoopUntil([&] { return log.Contains(text); }));
            } else if (verb == "add-user") {
                // argument: the new user (password "op-pass"); then the user
                // administrator who adds it, and "UserAdmin" for one of those.
                std::string administrator = "ua1";
                std::string type;
                words >> administrator >> type;
                SessionId session = 0;
                users->OpenLoginSession(&session, administrator);
                users->LogIn(session, administrator + "-pass");
                answer = std::to_string(users->AddNewUserToLocalUserList(
                    session, argument.empty() ? "op" : argument, "Otto", "Op",
                    type == "UserAdmin" ? kesto::UserType::kUserAdmin : kesto::UserType::kOperator,
                    kesto::UserStatus::kActive, "op-pass", 2, std::nullopt, {}));
                // One login at a time on an instrument.
                users->LogOut(session);
            } else if (verb == "has-user") {
                // argument: the user; then the longest wait in seconds.
                int seconds = 60;
                words >> seconds;
                const std::string name = argument.empty() ? "op" : argument;
                const bool arrived = LoopUntil([&] { return users->DoesUserExist(name); }, std::chrono::seconds(seconds));
                SessionId session = 0;
                // Operators log in at the instrument.
                const auto opened = users->OpenLoginSessionWithUsername(&session, name);
                const auto loggedIn = users->LogIn(session, "op-pass");
                answer = std::to_string(arrived) + std::to_string(opened == 0 && loggedIn == 0);
                users->LogOut(session);
            } else if (verb == "rename") {
                // argument: op's new first name; then the change's time, the
                // same on every instrument that is told it.
                kesto::DateTime at = 0;
                words >> at;
                SessionId session = 0;
                users->OpenLoginSession(&session, "ua1");
                users->LogIn(session, "ua1-pass");
                SetClock([at] { return at; });
                answer = std::to_string(users->ModifyLocalUser(session, "op", argument, "Op", kesto::UserType::kOperator,
                                                               kesto::UserStatus::kActive, 2, std::nullopt, {},
                                                               std::nullopt));
                SetClock({});
                users->LogOut(session);
            } else if (verb == "clock-ahead") {
                // argument: seconds this instrument's clock of the user
                // records runs ahead of the real one from now on.
                const kesto::DateTime ahead = std::stoll(argument);
                SetClock([ahead] { return kesto::SystemTime::GetRealtimeUtcClock() + ahead; });
                answer = "0";
            } else if (verb == "rename-user") {
                // argument: the user; then the new first name. By ua1, the
                // rest of the record as it is.
                std::string first;
                words >> first;
                SessionId session = 0;
                users->OpenLoginSession(&session, "ua1");
                users->LogIn(session, "ua1-pass");
                const auto user = users->GetLocalUserStore()->GetLocalUser(argument);
                answer = user ? std::to_string(users->ModifyLocalUser(
                                    session, argument, first, user->GetLastName().value_or("L"), user->GetUserType(),
                                    user->GetUserStatus(), user->GetAllowedModels(), std::nullopt, {}, std::nullopt))
                              : "none";
                users->LogOut(session);
            } else if (verb == "first-name-of") {
                while (g_main_context_iteration(nullptr, FALSE)) {
                }
                const auto user = users->GetLocalUserStore()->GetLocalUser(argument);
                answer = user ? user->GetFirstName().value_or("") : "none";
            } else if (verb == "restore-row") {
                // The parameter of the last row of a restore.
                for (const auto& entry : audit->Entries()) {
                    if (entry.message == "Local user list restored") {
                        answer = entry.parameter;
                    }
                }
            } else if (verb == "first-name") {
                while (g_main_context_iteration(nullptr, FALSE)) {
                }
                const auto user = users->GetLocalUserStore()->GetLocalUser("op");
                answer = user ? user->GetFirstName().value_or("") : "none";
            } else if (verb == "mesh-state") {
                // Whether the mesh runs, then the setting's value and its
                // approved value: "1 off, approved on" while a switch-off waits.
                const auto* setting = settings->GetSettingsRepository()
                                          ->FindSetting<kesto::SettingsValue<kesto::MeshSynchronization>>(
                                              "MeshSynchronization");
                const auto text = [](bool on) { return on ? std::string("on") : std::string("off"); };
                answer = std::to_string(mesh->IsRunning()) + " " + text(setting->GetValue().Enable) + ", approved " +
                         text(setting->GetValidatedValue().Enable);
            } else if (verb == "mesh-off") {
                setMesh(false);
                answer = std::to_string(mesh->IsRunning()) + std::to_string(mesh->GetReceiver()->IsRunning()) +
                         std::to_string(count(kCloseChain));
            } else if (verb == "heard") {
                // argument: an address; the number of the newest datagram taken
                // from it (0: none).
                std::int64_t newest = 0;
                for (const auto& host : mesh->GetReceiver()->GetDiscoveredHosts()) {
                    if (host.GetIpAddress() == argument) {
                        newest = host.GetMessage().sequence.value_or(0);
                    }
                }
                answer = std::to_string(newest);
            } else if (verb == "list") {
                // The list as the instrument's export holds it.
                answer = kesto::EncodeBase64(list->GetJson().toStyledString());
            } else if (verb == "restore") {
                // argument: Base64 of an exported list, restored by ua1.
                const auto restored = ListFile(argument, "/tmp/restored.json");
                SessionId session = 0;
                users->OpenLoginSession(&session, "ua1");
                users->LogIn(session, "ua1-pass");
                answer = std::to_string(users->RestoreLocalUserList(session, restored));
                users->LogOut(session);
            } else if (verb == "block" || verb == "password") {
                // argument: the user; for a password, then the new password. By ua1.
                std::string password;
                words >> password;
                SessionId session = 0;
                users->OpenLoginSession(&session, "ua1");
                users->LogIn(session, "ua1-pass");
                answer = std::to_string(verb == "block" ? users->BlockUser(session, argument)
                                                        : users->SetPassword(session, argument, password));
                users->LogOut(session);
            } else if (verb == "unblock" || verb == "archive") {
                // argument: the user. By ua1; an archive keeps the rest of the record.
                SessionId session = 0;
                users->OpenLoginSession(&session, "ua1");
                users->LogIn(session, "ua1-pass");
                const auto user = users->GetLocalUserStore()->GetLocalUser(argument);
                if (verb == "unblock") {
                    answer = std::to_string(users->UnblockUser(session, argument));
                } else {
                    answer = user ? std::to_string(users->ModifyLocalUser(
                                        session, argument, user->GetFirstName().value_or("F"),
                                        user->GetLastName().value_or("L"), user->GetUserType(),
                                        kesto::UserStatus::kArchived, user->GetAllowedModels(), std::nullopt,
                                        user->GetProperties(), std::nullopt))
                                  : "none";
                }
                users->LogOut(session);
            } else if (verb == "delete") {
                answer = std::to_string(users->GetLocalUserStore()->RemoveUser(argument));
            } else if (verb == "store-count") {
                answer = std::to_string(mesh->GetStore()->Count());
            } else if (verb == "status") {
                while (g_main_context_iteration(nullptr, FALSE)) {
                }
                const auto user = users->GetLocalUserStore()->GetLocalUser(argument);
                answer = user ? kesto::UserStatusToString(user->GetUserStatus()) : "none";
            } else if (verb == "hash") {
                answer = mesh->GetStoreHash();
            } else if (verb == "state") {
                // The users as this instrument applies them: the store's hash
                // alike on every instrument says only that the stores arrived,
                // their hand-over to the user list comes on the main loop later.
                while (g_main_context_iteration(nullptr, FALSE)) {
                }
                answer = describe(users->GetLocalUserStore()->GetList()->GetUsers());
            } else if (verb == "store-state") {
                // The users of the mesh store as "state" gives those of the list.
                std::vector<std::shared_ptr<User>> inStore;
                for (const auto& element : mesh->GetStore()->GetAllElements()) {
                    if (element.key.rfind(UserDeserializer::kMeshKeyPrefix, 0) == 0) {
                        inStore.push_back(UserDeserializer::CreateUserFromMeshEntry(
                            {element.key, element.value, element.modificationTime}));
                    }
                }
                answer = describe(inStore);
            } else if (verb == "hold") {
                // argument: a user administrator added with "add-user", whose
                // web login is kept; its code.
                held = 0;
                const auto opened = users->OpenLoginSession(&held, argument);
                answer = std::to_string(opened == 0 ? users->LogIn(held, "op-pass") : opened);
            } else if (verb == "held") {
                // Waits for the kept login to end; then whether it ended, the
                // row that says why, and the answer to its user's own unblock
                // over the session.
                const bool ended = LoopUntil([&] { return !users->IsLoggedIn(held); }, 60s);
                std::string why = "none";
                for (const auto& entry : audit->Entries()) {
                    if (entry.message == "Login ended by a change of the user's record") {
                        why = entry.parameter;
                    }
                }
                answer = std::to_string(ended) + ":" + why + ":" + std::to_string(users->UnblockUser(held, argument));
            } else if (verb == "add-record") {
                // argument: Base64 of {"unique", "first", "last", "properties":
                // {name: value}}: an operator added by ua1 (password "op-pass").
                Json::Value record;
                const auto bytes = kesto::DecodeBase64(argument);
                std::istringstream(std::string(bytes.begin(), bytes.end())) >> record;
                UserProperties properties;
                for (const auto& name : record["properties"].getMemberNames()) {
                    properties[name] = record["properties"][name].asString();
                }
                SessionId session = 0;
                users->OpenLoginSession(&session, "ua1");
                users->LogIn(session, "ua1-pass");
                answer = std::to_string(users->AddNewUserToLocalUserList(
                    session, record["unique"].asString(), record["first"].asString(), record["last"].asString(),
                    kesto::UserType::kOperator, kesto::UserStatus::kActive, "op-pass", 2, std::nullopt, properties));
                users->LogOut(session);
            } else if (verb == "record-of") {
                // argument: the user; waits for it up to a minute. Base64 of
                // the record's names and properties as "add-record" takes them.
                const bool arrived = LoopUntil([&] { return users->DoesUserExist(argument); }, 60s);
                const auto user = arrived ? users->GetLocalUserStore()->GetLocalUser(argument) : nullptr;
                if (user) {
                    Json::Value record;
                    record["unique"] = user->GetUniqueName();
                    record["first"] = user->GetFirstName().value_or("");
                    record["last"] = user->GetLastName().value_or("");
                    record["properties"] = Json::Value(Json::objectValue);
                    for (const auto& [name, value] : user->GetProperties()) {
                        record["properties"][name] = value;
                    }
                    Json::StreamWriterBuilder writer;
                    writer["indentation"] = "";
                    writer["emitUTF8"] = true;
                    const std::string text = Json::writeString(writer, record);
                    answer = kesto::EncodeBase64(text);
                } else {
                    answer = "none";
                }
            } else if (verb == "store-has") {
                answer = std::to_string(mesh->GetStore()->Get(argument).value.empty() ? 0 : 1);
            } else if (verb == "exit") {
                // The program's orderly end as its main makes it: the works
                // beside the main loop end, the mesh's offer among them,
                // within the exit's bound; then the instrument ends as at
                // "quit". The exit's milliseconds.
                const auto began = std::chrono::steady_clock::now();
                ::korvan::EndOffLoopWorks(mesh.get());
                WriteLine(out, std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - began)
                                                  .count()));
                break;
            } else if (verb == "quit") {
                WriteLine(out, "bye");
                break;
            } else {
                answer = "unknown";
            }
            if (!WriteLine(out, answer)) {
                status = 5;
                break;
            }
        }
        server->Stop();
        webSync->Close();
    }
    _exit(status);
}

// A forked instrument runs on a thread of its own. The glibmm dispatchers of a
// thread share one notification pipe; when the forking thread holds one (an
// earlier test of this process may leave it), the child inherits that pipe with
// the parent and the other children, and a hand-over read by the wrong process
// is lost or crashes it.
[[noreturn]] inline void RunInstrumentOnOwnThread(const std::string& ns, int in, int out,
                                                  const std::string& restartList = {},
                                                  std::chrono::seconds interval = 1s)
{
    std::thread([&] { RunInstrument(ns, in, out, restartList, interval); }).join();
    _exit(8);
}

// A host with the site id and, when secret is set, the site's secret, whose
// store differs; with silent, its REST port accepts and never answers.
[[noreturn]] inline void RunPeer(const std::string& ns, const std::string& siteId, const std::string& secret,
                                 bool silent, int in, int out)
{
    EnterNamespaces(ns);
    {
        auto store = std::make_shared<kesto::mesh::Store>();
        store->Set("local_user.intruder", "{}");
        kesto::mesh::DiscoverySender sender(store, kDiscoveryPort, 1s);
        if (!secret.empty()) {
            auto auth = std::make_shared<kesto::mesh::MeshAuth>();
            auth->SetSecret(secret);
            sender.SetAuth(auth);
        }
        sender.SetSiteId(siteId);
        int listener = -1;
        if (silent) {
            listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int yes = 1;
            setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(kRestPort);
            if (bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(listener, 16) != 0) {
                _exit(7);
            }
        }
        sender.Start();
        WriteLine(out, "ready");
        // Connections are taken and held without a word until the end.
        std::vector<int> held;
        std::string line;
        LineReader commands(in);
        while (!commands.Read(&line, 50ms) || line != "quit") {
            if (commands.Closed()) {
                break;
            }
            if (listener >= 0) {
                pollfd incoming{listener, POLLIN, 0};
                if (poll(&incoming, 1, 0) > 0) {
                    held.push_back(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
                }
            }
        }
        sender.Stop();
        for (const int fd : held) {
            close(fd);
        }
        if (listener >= 0) {
            close(listener);
        }
        WriteLine(out, "bye");
    }
    _exit(0);
}

struct Child {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    std::shared_ptr<LineReader> answers;

    std::string Ask(const std::string& command, std::chrono::seconds limit = 120s)
    {
        if (!WriteLine(in, command)) {
            return "gone";
        }
        return Answer(limit);
    }
    // An answer that did not come in its time may still come: it is owed, and
    // dropped before a later command's own answer is read. On a busy machine
    // an instrument starting with a full store answers late, and every answer
    // after it would otherwise be taken for the command before.
    std::string Answer(std::chrono::seconds limit = 120s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::string line;
        while (true) {
            const auto left = std::max(std::chrono::milliseconds(0),
                                       std::chrono::duration_cast<std::chrono::milliseconds>(
                                           end - std::chrono::steady_clock::now()));
            if (!answers->Read(&line, left)) {
                ++owed;
                return "no answer";
            }
            if (owed == 0) {
                return line;
            }
            --owed;
        }
    }
    int owed = 0;
    void Quit()
    {
        if (pid < 0) {
            return;
        }
        Ask("quit");
        close(in);
        close(out);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        pid = -1;
    }
};

template <typename Run>
Child Spawn(Run run)
{
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(toChild[1]);
        close(fromChild[0]);
        run(toChild[0], fromChild[1]);
    }
    close(toChild[0]);
    close(fromChild[1]);
    return {pid, toChild[1], fromChild[0], std::make_shared<LineReader>(fromChild[0])};
}

// Instruments on nodes 1 to count of site, each in a process of its own.
inline std::vector<Child> StartInstruments(const Site& site, int count)
{
    std::vector<Child> instruments;
    for (int node = 1; node <= count; ++node) {
        const std::string ns = site.Node(node);
        instruments.push_back(Spawn([ns](int in, int out) { RunInstrumentOnOwnThread(ns, in, out); }));
    }
    return instruments;
}

// Waits until the instruments' stores have one hash and their user lists hold
// the same users, for at most about limit; true when they do.
inline bool Settled(const std::vector<Child*>& instruments, std::chrono::seconds limit = 120s)
{
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        std::set<std::string> hashes;
        std::set<std::string> states;
        for (Child* instrument : instruments) {
            hashes.insert(instrument->Ask("hash"));
            states.insert(instrument->Ask("state"));
        }
        if (hashes.size() == 1 && states.size() == 1) {
            return true;
        }
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// A site of three on the nodes of site: 1 founds it, 2 and 3 join it with its
// list, and all three switch mesh synchronisation on. Empty when 1 could not
// found it.
inline std::vector<Child> StartSiteOfThree(const Site& site)
{
    std::vector<Child> instruments = StartInstruments(site, 3);
    const std::string listText = instruments[0].Ask("site");
    if (listText == "failed") {
        ADD_FAILURE() << "no site founded";
        for (Child& instrument : instruments) {
            instrument.Quit();
        }
        return {};
    }
    EXPECT_EQ(instruments[1].Ask("join " + listText), "0");
    EXPECT_EQ(instruments[2].Ask("join " + listText), "0");
    for (Child& instrument : instruments) {
        EXPECT_EQ(instrument.Ask("mesh-on"), "11");
    }
    return instruments;
}

inline std::string B64(const std::string& text)
{
    return kesto::EncodeBase64(text);
}

// Body and status of a curl answer ("body\nstatus").
inline std::pair<std::string, std::string> Split(const std::string& answer)
{
    const auto cut = answer.rfind('\n');
    return cut == std::string::npos ? std::make_pair(std::string(), answer)
                                    : std::make_pair(answer.substr(0, cut), answer.substr(cut + 1));
}

}  // namespace korvan::user::site_harness
