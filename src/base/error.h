#pragma once
// The one exception type of the program: a message plus an optional cause.
// Wrapping adds context in front: Error::wrap("failed to save", e) reads
// "failed to save: <cause>".
#include <exception>
#include <memory>
#include <string>

namespace zaro {

class Error : public std::exception {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, std::shared_ptr<const Error> cause)
        : message_(std::move(message)), cause_(std::move(cause)) {}

    // "<context>: <cause message>", keeping the cause reachable.
    static Error wrap(const std::string& context, const std::exception& cause) {
        auto inner = std::make_shared<const Error>(cause.what());
        if (auto* e = dynamic_cast<const Error*>(&cause)) inner = std::make_shared<const Error>(*e);
        return Error(context + ": " + cause.what(), std::move(inner));
    }

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    const Error* cause() const noexcept { return cause_.get(); }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

// An error the command framework reports with exit status 1 but without
// any "Error:" line: the command has already said what it had to say.
class SilentError : public Error {
public:
    SilentError() : Error("") {}
};

}  // namespace zaro
