#pragma once
// The one exception type of the program: a message plus an optional cause.
// Wrapping adds context in front: Error::wrap("failed to save", e) reads
// "failed to save: <cause>"; withContext does it around one call.
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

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

// Runs `call` and returns what it returns; a `Caught` it throws comes out as
// Error::wrap(context, cause), "<context>: <cause>", with the cause kept.
// `context` is text, or a callable that builds the text only on failure:
//   auto text = withContext("failed to read config", [&] { return read(path); });
//   withContext([&] { return "mkdir " + dir; }, [&] { fs::mkdirAll(dir, 0755); });
//   withContext<Error>(...) lets exceptions other than Error pass unchanged.
template <typename Caught = std::exception, typename Context, typename Call>
decltype(auto) withContext(Context&& context, Call&& call) {
    try {
        return std::forward<Call>(call)();
    } catch (const Caught& e) {
        if constexpr (std::is_invocable_v<Context&>) {
            throw Error::wrap(context(), e);
        } else {
            throw Error::wrap(context, e);
        }
    }
}

}  // namespace zaro
