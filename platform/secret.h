// Secrets (codes, saved secrets, keys, tokens) live in buffers that wipe themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvex {

// Overwrites memory in a way that the compiler won't drop, as it may drop a plain memset on a
// buffer about to be freed.
void secure_wipe(void* data, std::size_t size);

// Owns secret bytes and wipes them on destruction and before assignment replaces them. Copies are
// deep, so each copy wipes its own buffer.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t n) : bytes_(n) {}
    SecretBytes(std::span<const std::uint8_t> data) : bytes_(data.begin(), data.end()) {}
    SecretBytes(const SecretBytes& o) : bytes_(o.bytes_) {}
    SecretBytes& operator=(const SecretBytes& o) {
        if (this != &o) {
            // Assignment may free the old block or overwrite just part of it, so the old secret is
            // wiped first.
            wipe();
            bytes_ = o.bytes_;
        }
        return *this;
    }
    // Moving a vector hands over its heap block, so no bytes stay behind in the source; clear()
    // makes its empty state certain.
    SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
    SecretBytes& operator=(SecretBytes&& o) noexcept {
        if (this != &o) {
            wipe();
            bytes_ = std::move(o.bytes_);
            o.bytes_.clear();
        }
        return *this;
    }
    ~SecretBytes() { wipe(); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::span<std::uint8_t> span() { return bytes_; }
    std::span<const std::uint8_t> span() const { return bytes_; }
    std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
    const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }
    // Grows without leaving a copy of the old contents behind.
    void append(std::span<const std::uint8_t> more);
    // Zeroes the whole reserved capacity, not only the bytes in use.
    void wipe() {
        // Growing to the capacity doesn't reallocate, so the wipe hits the block that held the
        // secret. With 5 bytes in use and a capacity of 16, all 16 are zeroed.
        bytes_.resize(bytes_.capacity());
        if (!bytes_.empty()) secure_wipe(bytes_.data(), bytes_.size());
        bytes_.clear();
    }
    void reserve(std::size_t n) { bytes_.reserve(n); }
    void resize(std::size_t n) { bytes_.resize(n); }

private:
    std::vector<std::uint8_t> bytes_;
};

// The same ownership rules as SecretBytes, for text.
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string s) : text_(std::move(s)) {}
    SecretString(const SecretString& o) : text_(o.text_) {}
    SecretString& operator=(const SecretString& o) {
        if (this != &o) {
            wipe();
            text_ = o.text_;
        }
        return *this;
    }
    // Short strings usually live inside the string object, and a move copies them. The source is
    // therefore wiped, not just cleared, or its characters could remain there.
    SecretString(SecretString&& o) noexcept : text_(std::move(o.text_)) { o.wipe(); }
    SecretString& operator=(SecretString&& o) noexcept {
        if (this != &o) {
            wipe();
            text_ = std::move(o.text_);
            o.wipe();
        }
        return *this;
    }
    ~SecretString() { wipe(); }
    const std::string& str() const { return text_; }
    std::string_view view() const { return text_; }
    bool empty() const { return text_.empty(); }
    // Zeroes the whole reserved capacity, not only the bytes in use.
    void wipe() {
        // As in SecretBytes, this reaches spare capacity without reallocating, and it covers a
        // short string's inline buffer too.
        text_.resize(text_.capacity());
        if (!text_.empty()) secure_wipe(text_.data(), text_.size());
        text_.clear();
    }

private:
    std::string text_;
};

}  // namespace tarnvex
