// The GPU engines' utilisation counters (PDH). Each engine instance is named like
// "pid_1234_luid_0x..._phys_0_eng_3_engtype_VideoEncode"; Wine has no such counters.
#include <windows.h>
#include <pdh.h>
#include <pdhmsg.h>

#include <vector>

#include "host/src/metrics_sampler.h"
#include "platform/wide.h"

namespace tarnvex {

namespace {
// Upper bound, 4194304 bytes, on the size PDH may ask for before the buffer is allocated.
constexpr DWORD kMaxCounterBuffer = 4u << 20;
constexpr std::size_t kMaxInstanceName = 256;
}  // namespace

// Owns the PDH query; closing it also closes the counter added to it, so the counter needs no
// cleanup.
struct GpuEncodeCounter::Query {
    PDH_HQUERY query = nullptr;
    PDH_HCOUNTER counter = nullptr;
    ~Query() {
        if (query) PdhCloseQuery(query);
    }
};

GpuEncodeCounter::GpuEncodeCounter() = default;
GpuEncodeCounter::~GpuEncodeCounter() = default;

std::optional<std::uint8_t> GpuEncodeCounter::encode_load(std::uint32_t pid) {
    // Setup is attempted once per object. A failure leaves query_ empty, and every later call
    // returns nullopt without trying again.
    if (!tried_) {
        tried_ = true;
        auto q = std::make_unique<Query>();
        if (PdhOpenQueryW(nullptr, 0, &q->query) != ERROR_SUCCESS) {
            // Keeps the destructor from closing a handle that was never opened.
            q->query = nullptr;
            return std::nullopt;
        }
        if (PdhAddEnglishCounterW(q->query, L"\\GPU Engine(*)\\Utilization Percentage", 0, &q->counter) !=
            ERROR_SUCCESS)
            return std::nullopt;
        query_ = std::move(q);
    }
    if (!query_) return std::nullopt;
    if (PdhCollectQueryData(query_->query) != ERROR_SUCCESS) return std::nullopt;

    DWORD size = 0, count = 0;
    // A first call without a buffer only asks for the size, and PDH_MORE_DATA is its expected
    // answer. Anything else, success included, leaves nothing to read.
    if (static_cast<DWORD>(PdhGetFormattedCounterArrayW(query_->counter, PDH_FMT_DOUBLE, &size, &count, nullptr)) !=
        static_cast<DWORD>(PDH_MORE_DATA))
        return std::nullopt;
    if (size == 0 || size > kMaxCounterBuffer) return std::nullopt;
    // 8-byte units keep the items (which hold doubles) aligned.
    std::vector<std::uint64_t> buffer((size + 7) / 8);
    // The rounded-up size: 1001 needed bytes become 126 units, or 1008 bytes.
    DWORD buffer_bytes = static_cast<DWORD>(buffer.size() * 8);
    auto* items = reinterpret_cast<PDH_FMT_COUNTERVALUE_ITEM_W*>(buffer.data());
    if (PdhGetFormattedCounterArrayW(query_->counter, PDH_FMT_DOUBLE, &buffer_bytes, &count, items) != ERROR_SUCCESS)
        return std::nullopt;
    // The product is formed in 64 bits so that a large count cannot wrap; the loop below relies on
    // all count items lying inside the buffer.
    if (static_cast<std::uint64_t>(count) * sizeof(PDH_FMT_COUNTERVALUE_ITEM_W) > buffer.size() * 8)
        return std::nullopt;

    const auto* begin = reinterpret_cast<const wchar_t*>(buffer.data());
    const auto* end = reinterpret_cast<const wchar_t*>(buffer.data() + buffer.size());
    std::vector<CounterItem> found;
    for (DWORD i = 0; i < count; ++i) {
        const auto& item = items[i];
        // Instances without a usable value are left out and do not fail the measurement.
        if (item.FmtValue.CStatus != PDH_CSTATUS_VALID_DATA && item.FmtValue.CStatus != PDH_CSTATUS_NEW_DATA)
            continue;
        const wchar_t* name = item.szName;
        // The names live inside the same buffer; one that points elsewhere is not trusted.
        if (!name || name < begin || name >= end) continue;
        std::size_t room = static_cast<std::size_t>(end - name);
        if (room > kMaxInstanceName) room = kMaxInstanceName;
        std::size_t len = 0;
        while (len < room && name[len] != L'\0') ++len;
        // No terminator was found before the limit or the end of the buffer, so the name is
        // dropped rather than cut. The longest accepted name has 255 characters.
        if (len == room) continue;
        found.emplace_back(narrow(std::wstring_view(name, len)), item.FmtValue.doubleValue);
    }
    return pick_gpu_encode(found, pid);
}

}  // namespace tarnvex
