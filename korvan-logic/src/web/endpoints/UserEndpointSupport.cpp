/*
 * Helpers for the user routes: audit entries, token answers, table rows and the directory look-up
 * ahead of a work. AfterDirectoryLookUp has a path of its own: a step off the main loop asks the
 * directory, and a second step back on the loop runs the wrapped work with the answer. When no
 * directory access is handed out, the work runs at once.
 */
#include "web/endpoints/UserEndpointSupport.h"

#include <memory>
#include <utility>

#include "kesto-utils/Encoding.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/user/ActiveDirectory.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/web/Dtos.h"

namespace korvan::web {

void Audit(core::AppComponents* components, int category, const std::string& message)
{
    // Without a writer the entry is dropped and the caller is not told.
    if (const auto writer = components->GetAudittrailWriter()) {
        writer->Write(category, message);
    }
}

TokenData TokenAnswer(const std::vector<unsigned char>& image)
{
    TokenData data;
    data.binaryData = kesto::EncodeBase64(kesto::Binary(image.begin(), image.end()));
    return data;
}

Work AfterDirectoryLookUp(NameOf nameOf, Work work)
{
    return [nameOf, work](core::AppComponents* components, const Request& request) -> OutgoingResponsePtr {
        const auto users = components->GetUserManager();
        const std::string name = nameOf(request);
        auto access = users ? users->DirectoryAccessFor(name) : nullptr;
        if (!access) {
            return work(components, request);
        }
        // The request is only a reference here, so the later steps share a copy that outlives this
        // call.
        auto copy = std::make_shared<const Request>(request);
        return Response::OffLoop([access = std::move(access), name, copy, work]() -> MainLoopStep {
            std::shared_ptr<user::IUser> found = access->GetUserWithUniqueName(name);
            return [name, found = std::move(found), copy, work](core::AppComponents* components) {
                OutgoingResponsePtr response;
                // The callback writes to a local by reference, so it must have run when
                // WithDirectoryAnswer returns. A null answer is passed on too.
                components->GetUserManager()->WithDirectoryAnswer(name, found,
                                                                  [&] { response = work(components, *copy); });
                return response;
            };
        });
    };
}

Endpoint UserRouteRow(Method method, std::string path, std::string name, Auth auth, std::string summary,
                      std::vector<DocResponse> responses, Work work)
{
    Endpoint row;
    row.method = method;
    row.path = std::move(path);
    row.name = std::move(name);
    row.auth = auth;
    row.doc.summary = std::move(summary);
    row.doc.responses = std::move(responses);
    row.work = std::move(work);
    return row;
}

std::vector<DocResponse> AnswersWith(DocResponse first, std::vector<DocResponse> rest)
{
    rest.insert(rest.begin(), std::move(first));
    return rest;
}

}  // namespace korvan::web
