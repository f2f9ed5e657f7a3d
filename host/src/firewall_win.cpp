// The Windows Firewall, read through INetFwPolicy2 and its rule list. Every failed call turns into
// an unknown value; nothing here changes the firewall.
#include <windows.h>
#include <netfw.h>
#include <oleauto.h>

#include "host/src/network_health.h"
#include "platform/wide.h"

namespace tarnvex {

namespace {

// Owns one reference to a COM interface.
template <class T>
class Com {
public:
    Com() = default;
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com() {
        if (p_) p_->Release();
    }
    // For calls that hand back an interface through an out parameter. It does not release a
    // pointer already held, so it belongs on an empty object only.
    T** put() { return &p_; }
    T* operator->() const { return p_; }
    T* get() const { return p_; }

private:
    T* p_ = nullptr;
};

// Keeps a VARIANT initialised from construction on and clears it before reuse and at the end.
// Clearing releases an interface held inside, so a pointer taken out through get() is good only
// while this object still holds the value.
class Variant {
public:
    Variant() { VariantInit(&v_); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    ~Variant() { VariantClear(&v_); }
    VARIANT* put() {
        VariantClear(&v_);
        return &v_;
    }
    const VARIANT& get() const { return v_; }

private:
    VARIANT v_;
};

// COM in the multithreaded apartment for as long as the object lives.
class ComApartment {
public:
    // S_FALSE, for a thread already initialised, counts as success and needs its own
    // CoUninitialize. A failed call must not be balanced by one, hence the flag.
    ComApartment() : ok_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    ~ComApartment() {
        if (ok_) CoUninitialize();
    }
    bool ok() const { return ok_; }

private:
    bool ok_;
};

// Takes over the string and frees it, so the caller must not use the BSTR afterwards. A null BSTR
// is a valid empty string; the length comes from SysStringLen rather than from a terminator.
std::optional<std::string> bstr_text(BSTR b) {
    if (!b) return std::string();
    std::string s = narrow(std::wstring_view(b, SysStringLen(b)));
    SysFreeString(b);
    return s;
}

FirewallPolicy policy_of(INetFwPolicy2* policy) {
    NET_FW_MODIFY_STATE state{};
    if (FAILED(policy->get_LocalPolicyModifyState(&state))) return FirewallPolicy::Unknown;
    switch (static_cast<long>(state)) {
        case 0:
            return FirewallPolicy::LocalRulesApply;
        case 1:
            return FirewallPolicy::GroupPolicyOverride;
        case 2:
            return FirewallPolicy::InboundBlocked;
        default:
            return FirewallPolicy::Unknown;
    }
}

// Done means that further rules cannot change the report, while Failed makes the whole scan
// worthless.
enum class Scan { Next, Done, Failed };

// One rule: skipped unless it names the executable, is enabled, inbound, in an enabled profile and
// for TCP (or any protocol); properties are read in that order and only as far as needed.
Scan scan_rule(INetFwRule* rule, const std::string& executable, long enabled_mask, FirewallReport& r) {
    BSTR app = nullptr;
    if (FAILED(rule->get_ApplicationName(&app))) return Scan::Failed;
    auto name = bstr_text(app);
    if (!name || !rule_names_executable(*name, executable)) return Scan::Next;
    VARIANT_BOOL enabled = VARIANT_FALSE;
    if (FAILED(rule->get_Enabled(&enabled))) return Scan::Failed;
    if (enabled == VARIANT_FALSE) return Scan::Next;
    NET_FW_RULE_DIRECTION direction{};
    if (FAILED(rule->get_Direction(&direction))) return Scan::Failed;
    if (static_cast<long>(direction) != 1) return Scan::Next;
    long profiles = 0;
    if (FAILED(rule->get_Profiles(&profiles))) return Scan::Failed;
    // Both values are bit masks and one shared bit is enough: a rule for profiles 6 (2 and 4)
    // passes when the enabled mask is 4, but not when it is 1.
    if (!(profiles & enabled_mask)) return Scan::Next;
    long protocol = 0;
    if (FAILED(rule->get_Protocol(&protocol))) return Scan::Failed;
    if (protocol != 6 && protocol != 256) return Scan::Next;
    NET_FW_ACTION action{};
    if (FAILED(rule->get_Action(&action))) return Scan::Failed;
    // Allow and block are gathered separately, because several rules can name the same executable.
    // Once both are set the scan can stop early.
    if (static_cast<long>(action) == 1) r.allow = RuleState::Found;
    if (static_cast<long>(action) == 0) r.block = true;
    return (r.allow == RuleState::Found && r.block) ? Scan::Done : Scan::Next;
}

// Walks the rule list one element at a time.
bool scan_rules(INetFwPolicy2* policy, const std::string& executable, long enabled_mask, FirewallReport& r) {
    Com<INetFwRules> rules;
    if (FAILED(policy->get_Rules(rules.put())) || !rules.get()) return false;
    Com<IUnknown> unknown;
    if (FAILED(rules->get__NewEnum(unknown.put())) || !unknown.get()) return false;
    Com<IEnumVARIANT> items;
    if (FAILED(unknown->QueryInterface(__uuidof(IEnumVARIANT), reinterpret_cast<void**>(items.put()))) || !items.get())
        return false;
    for (;;) {
        Variant item;
        ULONG fetched = 0;
        HRESULT hr = items->Next(1, item.put(), &fetched);
        if (FAILED(hr)) return false;
        // Next answers S_FALSE when it delivers fewer elements than asked for, which for a request
        // of one means the end of the list.
        if (hr == S_FALSE || fetched == 0) return true;
        const VARIANT& v = item.get();
        // Borrowed from item, which keeps the reference; QueryInterface below takes a separate one
        // for rule.
        IUnknown* element = nullptr;
        if (v.vt == VT_DISPATCH)
            element = v.pdispVal;
        else if (v.vt == VT_UNKNOWN)
            element = v.punkVal;
        if (!element) return false;
        Com<INetFwRule> rule;
        if (FAILED(element->QueryInterface(__uuidof(INetFwRule), reinterpret_cast<void**>(rule.put()))) || !rule.get())
            return false;
        switch (scan_rule(rule.get(), executable, enabled_mask, r)) {
            case Scan::Next:
                break;
            case Scan::Done:
                return true;
            case Scan::Failed:
                return false;
        }
    }
}

}  // namespace

FirewallReport query_firewall_for(const std::string& executable) {
    FirewallReport r;
    // Declared before policy, so that destruction in reverse order releases the interface before
    // COM is shut down.
    ComApartment com;
    if (!com.ok()) return r;
    Com<INetFwPolicy2> policy;
    if (FAILED(CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwPolicy2),
                                reinterpret_cast<void**>(policy.put()))) ||
        !policy.get())
        return r;
    r.policy = policy_of(policy.get());
    long active = 0;
    if (FAILED(policy->get_CurrentProfileTypes(&active))) active = 0;
    auto profiles = read_profiles(active, [&](long bit) {
        VARIANT_BOOL on = VARIANT_FALSE;
        // A profile whose state cannot be read is reported as Unknown and does not end the query.
        if (FAILED(policy->get_FirewallEnabled(static_cast<NET_FW_PROFILE_TYPE2>(bit), &on)))
            return ProfileState::Unknown;
        return on != VARIANT_FALSE ? ProfileState::On : ProfileState::Off;
    });
    r.profiles = std::move(profiles.text);
    // With no enabled profile every rule would fail the mask test, so the list is not read and
    // allow and block keep their initial values.
    if (profiles.enabled_mask == 0) return r;
    // The scan only ever raises this to Found, so None has to be set first. If the scan fails,
    // None would claim too much, and allow goes back to Unknown and block to false.
    r.allow = RuleState::None;
    if (!scan_rules(policy.get(), executable, profiles.enabled_mask, r)) {
        r.allow = RuleState::Unknown;
        r.block = false;
    }
    return r;
}

}  // namespace tarnvex
