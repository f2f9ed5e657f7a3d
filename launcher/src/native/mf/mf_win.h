// Windows-only pieces of the Media Foundation encoder, open to its tests: an owned COM
// reference, the transform set-up, and opening from a given list of hardware candidates.
#pragma once

#include <windows.h>

#include <mfapi.h>
#include <mfidl.h>
#include <mftransform.h>

#include <functional>
#include <utility>
#include <vector>

#include "launcher/src/native/mf/encoder.h"

namespace tarnvex {

// An owned COM reference.
template <class T>
class Com {
public:
    Com() = default;
    explicit Com(T* p) : p_(p) {}  // takes over a reference
    Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Com& operator=(Com&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com() { reset(); }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T** put() {
        reset();
        return &p_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }
    void reset() {
        if (p_) std::exchange(p_, nullptr)->Release();
    }

private:
    T* p_ = nullptr;
};

// The hardware encoder candidates for an output subtype, in the system's order.
using HardwareEncoderList = std::function<Result<std::vector<Com<IMFActivate>>>(const GUID& subtype)>;

// MFTEnumEx for hardware video encoders of the subtype.
Result<std::vector<Com<IMFActivate>>> hardware_encoders(const GUID& subtype);

// Puts a transform into streaming state for the two media types.
Result<MfEncoder> configure_transform(IMFMediaType* output_type, IMFMediaType* input_type, Com<IMFTransform> transform,
                                      bool asynchronous, std::string name, std::uint32_t rate, bool hevc);

// open_encoder with the hardware candidates taken from the given list.
Result<MfEncoder> open_encoder_from(std::string_view profile, std::uint32_t width, std::uint32_t height,
                                    const HardwareEncoderList& hardware);

}  // namespace tarnvex
