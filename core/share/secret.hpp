// Wiping secrets from memory when they are dropped.
#pragma once

#include <string>
#include <utility>

namespace kivo {

// Overwrites the whole capacity of the text with zero bytes and empties it.
void wipe_string(std::string& text) noexcept;

// A text that is wiped when it is dropped or replaced. Copies are wiped the same way.
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string text) : text_(std::move(text)) {}
    SecretString(const SecretString& other) : text_(other.text_) {}
    SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { wipe_string(other.text_); }
    SecretString& operator=(const SecretString& other) {
        if (this != &other) {
            wipe_string(text_);
            text_ = other.text_;
        }
        return *this;
    }
    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) {
            wipe_string(text_);
            text_ = std::move(other.text_);
            wipe_string(other.text_);
        }
        return *this;
    }
    ~SecretString() { wipe_string(text_); }

    const std::string& str() const noexcept { return text_; }
    bool empty() const noexcept { return text_.empty(); }

private:
    std::string text_;
};

}  // namespace kivo
