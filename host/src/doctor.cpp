/*
 * Checks the video path in two independent steps and prints one line for each. The first encodes a
 * plain picture into memory and searches the bytes for a keyframe. The second runs a probe on its
 * own thread and waits a limited time for its text on a channel. A failure in the first step is
 * printed and does not stop the second.
 */
#include "host/src/doctor.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "host/src/console.h"
#include "host/src/encoder_probe.h"
#include "host/src/native/software.h"

namespace tarnvex {

namespace {

class MemorySink : public ByteSink {
public:
    Status write(std::span<const std::uint8_t> bytes) override {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return {};
    }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace

std::vector<std::uint8_t> doctor_test_picture() {
    return std::vector<std::uint8_t>(std::size_t{kDoctorPictureWidth} * kDoctorPictureHeight * 4, 80);
}

bool has_idr_slice(std::span<const std::uint8_t> b) {
    if (b.size() < 6) return false;
    // Six bytes are needed: four of start code, the header and one more. Adding to i, not
    // subtracting from the size, keeps the unsigned bound from wrapping. The mask keeps the low
    // five bits of the header, so 0x65 gives 5 and matches, while 0x41 gives 1.
    for (std::size_t i = 0; i + 6 <= b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1 && (b[i + 4] & 0x1f) == 5) return true;
    return false;
}

Status doctor_test_encode() {
    auto encoder = TX_TRY(new_software_encoder(kDoctorPictureWidth, kDoctorPictureHeight));
    auto picture = doctor_test_picture();
    // The frame points into picture, which must therefore outlive the encode. A row is 160 * 4 =
    // 640 bytes, and 96 rows make 61440.
    DesktopFrame frame{picture.data(), picture.size(), kDoctorPictureWidth, kDoctorPictureHeight,
                       std::size_t{kDoctorPictureWidth} * 4};
    MemorySink sink;
    TX_TRY(encode_frame(encoder, frame, sink));
    if (!has_idr_slice(sink.bytes())) return fail("no H.264 keyframe");
    return {};
}

void doctor_probe_thread(Sender<std::string> results, std::function<std::string()> probe) {
    try {
        (void)results.try_send(probe ? probe() : probe_encoders());
    } catch (...) {
        // Ending without a text reads as a probe that timed out.
    }
}

Status run_doctor(std::chrono::milliseconds probe_limit, std::function<std::string()> probe, DoctorPrinter print) {
    if (!print) print = [](std::string_view text) { print_out(text); };
    if (auto encoded = doctor_test_encode(); encoded)
        print("Bundled OpenH264 CPU test passed.\n");
    else
        print("Bundled OpenH264 CPU test failed: " + flatten(encoded.error()) + "\n");

    // Room for one text lets the probe leave its result without waiting for the receiver.
    auto [results_in, results_out] = make_channel<std::string>(1);
    try {
        // The thread owns its channel end and the probe, so it can run on after this function has
        // returned.
        std::thread(doctor_probe_thread, std::move(results_in), std::move(probe)).detach();
    } catch (...) {
        std::fputs("tarnvex-host: cannot start the encoder check\n", stderr);
        std::abort();
    }
    auto text = results_out.receive_for(probe_limit);
    print((text ? *text : std::string("Video check timed out.")) + "\n");
    return {};
}

}  // namespace tarnvex
