#pragma once

#include <memory>
#include <utility>

#include "korvan-logic/core/AppState.h"

namespace korvan::core {

// Binds the one shared AppState to its components, domain and name. It is the
// first base of AppStateOf, so the binding is done before any mixin is built
// and mixins may use the components from their constructors on.
class AppStateBinding : public virtual AppState {
protected:
    AppStateBinding(std::shared_ptr<AppComponents>&& components, StateDomain* domain, const char* name)
    {
        Bind(std::move(components), domain, name);
    }
};

// Base of a state that belongs to a domain of type Domain and combines the
// behaviour mixins Mixins. The state names itself with kName and inherits the
// constructor, so its file holds only its own reactions:
//
//   class AppStateScanLid
//       : public AppStateOf<AppStateScanLid, StateDomainSamplingPrepare, AppStateLoginAllowed> {
//   public:
//       static constexpr const char* kName = "ScanLid";
//       using AppStateOf::AppStateOf;
//       void OnEnter() override;
//       void InitScreen() override;
//   };
//
// A state that needs more than its domain adds its own constructor and passes
// the components and the domain on.
template <class Self, class Domain, class... Mixins>
class AppStateOf : public AppStateBinding, public Mixins... {
public:
    using DomainType = Domain;

    AppStateOf(std::shared_ptr<AppComponents> components, Domain* domain) :
        AppStateBinding(std::move(components), domain, Self::kName),
        typedDomain_(domain)
    {
    }

protected:
    Domain& GetDomain() const { return *typedDomain_; }

private:
    Domain* typedDomain_;
};

}  // namespace korvan::core
