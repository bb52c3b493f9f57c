/*
 * Inner node of a settings tree: each request is passed down to the named children until it
 * reaches the values. A call with a path takes off the first name and hands the rest to that
 * child; once the path is empty, or its first element is empty or "*", the whole subtree is meant.
 * An unknown name in a path raises std::out_of_range, except in Contains, which answers false.
 * Both kinds of loading share one loop that goes on past a failing child and raises at the end.
 */
#include "kesto-settings/SettingsNode.h"

#include "kesto-utils/Log.h"

namespace kesto {

namespace detail {
void ReportDuplicateSetting()
{
    LOG(ERROR) << "Insertion failed. Element already exists!";
}
}  // namespace detail

SettingsNode::SettingsNode(const SettingsNode& other) : SettingsBase(other), mainloop_(other.mainloop_)
{
    // Clone copies a child by its real type, so the two trees share no values; copying the
    // pointers would make an edit in one show up in the other.
    for (const auto& [name, child] : other.children) {
        children[name] = child->Clone();
    }
}

SettingsNode& SettingsNode::operator=(const SettingsNode& other)
{
    // Without this, every child would be swapped for a clone of itself and references to the old
    // ones could go stale.
    if (this == &other) {
        return *this;
    }
    // Merges instead of replacing: children of the same name give way to clones, the others stay.
    // {Volume: 0, OnlyHere: 1} assigned from {Volume: 3} becomes {Volume: 3, OnlyHere: 1}.
    for (const auto& [name, child] : other.children) {
        children[name] = child->Clone();
    }
    mainloop_ = other.mainloop_;
    return *this;
}

SettingsNode& SettingsNode::operator[](const std::string& name)
{
    const auto found = children.find(name);
    auto* subsetting = found == children.end() ? nullptr : dynamic_cast<SettingsNode*>(found->second.get());
    assert(subsetting);
    // assert vanishes in NDEBUG builds, so this still stops the program for a missing name or a
    // child that is no node.
    if (subsetting == nullptr) {
        std::abort();
    }
    return *subsetting;
}

// Returns a deep copy, so writes to the result do not reach this tree. A missing name raises
// std::out_of_range here instead of aborting.
SettingsNode SettingsNode::operator[](const std::string& name) const
{
    auto* subsetting = dynamic_cast<const SettingsNode*>(children.at(name).get());
    assert(subsetting);
    if (subsetting == nullptr) {
        std::abort();
    }
    return *subsetting;
}

std::shared_ptr<SettingsBase> SettingsNode::Clone() const
{
    return std::make_shared<SettingsNode>(*this);
}

bool SettingsNode::HasUnvalidatedChange() const
{
    for (const auto& [name, child] : children) {
        if (child->HasUnvalidatedChange()) {
            return true;
        }
    }
    return false;
}

bool SettingsNode::IsWholeElementPath(const SettingsPath& path)
{
    return path.empty() || path.front().empty() || path.front() == "*";
}

// Needs at least one element, since begin() + 1 is undefined on an empty path; callers test
// IsWholeElementPath first. {"Settings", "Volume"} gives {"Volume"}.
SettingsPath SettingsNode::Rest(const SettingsPath& path)
{
    return SettingsPath(path.begin() + 1, path.end());
}

void SettingsNode::AcceptChange(const std::string& user)
{
    for (auto& [name, child] : children) {
        child->AcceptChange(user);
    }
}

void SettingsNode::AcceptChange(const SettingsPath& path, const std::string& user)
{
    if (IsWholeElementPath(path)) {
        AcceptChange(user);
    } else {
        children.at(path.front())->AcceptChange(Rest(path), user);
    }
}

void SettingsNode::DropChange()
{
    for (auto& [name, child] : children) {
        child->DropChange();
    }
}

void SettingsNode::RejectChange(const std::string& user)
{
    for (auto& [name, child] : children) {
        child->RejectChange(user);
    }
}

void SettingsNode::RejectChange(const SettingsPath& path, const std::string& user)
{
    if (IsWholeElementPath(path)) {
        RejectChange(user);
    } else {
        children.at(path.front())->RejectChange(Rest(path), user);
    }
}

void SettingsNode::EnableValidation()
{
    for (auto& [name, child] : children) {
        child->EnableValidation();
    }
}

void SettingsNode::DisableValidation()
{
    for (auto& [name, child] : children) {
        child->DisableValidation();
    }
}

void SettingsNode::EnableSignals()
{
    for (auto& [name, child] : children) {
        child->EnableSignals();
    }
}

void SettingsNode::DisableSignals()
{
    for (auto& [name, child] : children) {
        child->DisableSignals();
    }
}

// Walks the children, not the document: members that match no child are ignored, and an absent or
// null member leaves its child as it was.
template <typename Load>
void SettingsNode::LoadChildren(const Json::Value& json, Load load)
{
    detail::FirstError error;
    for (auto& [name, child] : children) {
        // Raises the JSON library's logic error for a document that is neither an
        // object nor null, before the first child changes.
        const Json::Value* member = json.find(name.data(), name.data() + name.size());
        if (member != nullptr && !member->isNull()) {
            // A failure is held back so that the siblings still load. A nested node raises after
            // its own loop and is held back here in turn.
            error.Run([&load, &child = child, member] { load(*child, *member); });
        }
    }
    error.Rethrow();
}

void SettingsNode::FromJson(const Json::Value& json)
{
    LoadChildren(json, [](SettingsBase& child, const Json::Value& member) { child.FromJson(member); });
}

void SettingsNode::ValidatedValueFromJson(const Json::Value& json)
{
    LoadChildren(json, [](SettingsBase& child, const Json::Value& member) { child.ValidatedValueFromJson(member); });
}

void SettingsNode::FromJson(const SettingsPath& path, const Json::Value& json)
{
    if (IsWholeElementPath(path)) {
        FromJson(json);
    } else {
        children.at(path.front())->FromJson(Rest(path), json);
    }
}

void SettingsNode::ValidatedValueFromJson(const SettingsPath& path, const Json::Value& json)
{
    if (IsWholeElementPath(path)) {
        ValidatedValueFromJson(json);
    } else {
        children.at(path.front())->ValidatedValueFromJson(Rest(path), json);
    }
}

void SettingsNode::ToJson(Json::Value& json) const
{
    for (const auto& [name, child] : children) {
        // json[name] creates the member as null, so a node without children is saved as null.
        child->ToJson(json[name]);
    }
}

void SettingsNode::ValidatedValueToJson(Json::Value& json) const
{
    for (const auto& [name, child] : children) {
        // Tested first because json[name] alone would leave a null member for a branch where
        // nothing waits.
        if (child->HasUnvalidatedChange()) {
            child->ValidatedValueToJson(json[name]);
        }
    }
}

void SettingsNode::ToJson(const SettingsPath& path, Json::Value& json) const
{
    if (IsWholeElementPath(path)) {
        ToJson(json);
    } else {
        children.at(path.front())->ToJson(Rest(path), json);
    }
}

void SettingsNode::ValidatedValueToJson(const SettingsPath& path, Json::Value& json) const
{
    if (IsWholeElementPath(path)) {
        ValidatedValueToJson(json);
    } else {
        children.at(path.front())->ValidatedValueToJson(Rest(path), json);
    }
}

bool SettingsNode::Contains(const SettingsPath& path) const
{
    if (IsWholeElementPath(path)) {
        return true;
    }
    const auto found = children.find(path.front());
    return found != children.end() && found->second->Contains(Rest(path));
}

}  // namespace kesto
