#pragma once
// The command framework: command records, flag sets, argument rules, help and
// the error report. Commands are built into a tree under the root (a group
// may be registered to be built on first use); Execute() finds the command for
// the words given, parses its flags and runs it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zaro::cli {

class Command;

enum class FlagType { String, Bool, Int, Duration, StringList, StringArray };

// The values an integer flag accepts. A value outside (or one that does not
// fit 64 bits) is refused while the flags are parsed, naming the flag, so no
// command ever sees it narrowed or wrapped.
struct IntRange {
    int64_t min = std::numeric_limits<int64_t>::min();
    int64_t max = std::numeric_limits<int64_t>::max();
};
inline constexpr IntRange kAnyInt{};
inline constexpr IntRange kPortRange{1, 65535};
// A port, or 0 where the command reads 0 as its default port.
inline constexpr IntRange kPortOrZero{0, 65535};
// Counts, sizes and durations.
inline constexpr IntRange kNonNegative{0, std::numeric_limits<int64_t>::max()};
inline constexpr IntRange kAtLeastOne{1, std::numeric_limits<int64_t>::max()};

struct Flag {
    std::string name;
    char shorthand = 0;
    FlagType type = FlagType::String;
    std::string usage;
    std::string defaultText;  // the default as printed in help ("" for none)

    // Current value. Lists hold every item; durations are nanoseconds.
    std::string str;
    bool boolean = false;
    int64_t integer = 0;
    IntRange range;  // of an Int flag
    std::vector<std::string> list;
    std::chrono::nanoseconds duration{0};

    bool changed = false;   // set on the command line
    bool required = false;
    bool hidden = false;

    // When set, a parsed value is also written there (the global flags).
    std::function<void(const Flag&)> onSet;
};

// An ordered set of flags; lookups by long name or shorthand.
class FlagSet {
public:
    Flag& String(const std::string& name, char shorthand, const std::string& def, const std::string& usage);
    Flag& Bool(const std::string& name, char shorthand, bool def, const std::string& usage);
    Flag& Int(const std::string& name, char shorthand, int64_t def, const std::string& usage,
              IntRange range = kAnyInt);
    Flag& Duration(const std::string& name, char shorthand, std::chrono::nanoseconds def, const std::string& usage);
    // A list flag: each occurrence is split at commas (quote-aware) and appended.
    Flag& StringList(const std::string& name, char shorthand, const std::vector<std::string>& def,
                     const std::string& usage);
    // A repeatable flag whose values are kept whole (commas are not separators).
    Flag& StringArray(const std::string& name, char shorthand, const std::vector<std::string>& def,
                      const std::string& usage);

    void markRequired(const std::string& name);
    Flag* find(const std::string& name);
    const Flag* find(const std::string& name) const;
    Flag* findShort(char shorthand);
    const std::vector<std::unique_ptr<Flag>>& all() const { return flags_; }
    bool empty() const { return flags_.empty(); }

private:
    Flag& add(std::unique_ptr<Flag> flag);
    std::vector<std::unique_ptr<Flag>> flags_;
};

// What a run function is given: the command, its arguments and its flags.
struct Context {
    Command& cmd;
    std::vector<std::string> args;

    // Flag values by long name; the command's own flags first, then inherited ones.
    const std::string& str(const std::string& name) const;
    bool boolean(const std::string& name) const;
    int64_t integer(const std::string& name) const;
    const std::vector<std::string>& list(const std::string& name) const;
    std::chrono::nanoseconds duration(const std::string& name) const;
    bool changed(const std::string& name) const;
    const Flag& flag(const std::string& name) const;
};

using RunFn = std::function<void(Context&)>;
// An argument rule throws zaro::Error with the rule's message when it fails.
using ArgsFn = std::function<void(const Command&, const std::vector<std::string>&)>;
using HookFn = std::function<void(Command&, const std::vector<std::string>&)>;
using HelpFn = std::function<void(Command&, const std::vector<std::string>&, std::ostream&)>;

// When standard output is a pipe (or socket) whose reader has gone, ends the
// process as any writer to it is ended, by SIGPIPE, with no report: `zaro
// ... | head` stops quietly, as other tools do, also when a child that wrote
// to the terminal was the one to meet the closed pipe. Returns otherwise.
void endIfOutputClosed();

ArgsFn exactArgs(int n);
ArgsFn minimumNArgs(int n);
ArgsFn maximumNArgs(int n);
ArgsFn rangeArgs(int min, int max);

class Command {
public:
    // The record. Only `use` is required; a command without `run` is a group.
    struct Spec {
        std::string use;
        std::vector<std::string> aliases;
        std::string shortText;
        std::string longText;
        std::string example;
        ArgsFn args;
        RunFn run;
        bool silenceUsage = false;
        bool disableFlagParsing = false;
        bool hidden = false;
    };

    explicit Command(Spec spec);
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    // Attaches a child and returns it, so flags can be registered on it.
    Command& add(Spec spec);
    // Registers children built on first use: `words` are every name and alias
    // `build` adds here. find() builds the registrations naming the word asked
    // for; children() builds them all, so every listing sees the whole tree.
    // `words` ends with a null and lives as long as the program (a table of
    // the program's own): registering copies nothing.
    void addLazy(const char* const* words, void (*build)(Command&));

    std::string name() const;          // first word of use
    std::string commandPath() const;   // "zaro container create"
    const Spec& spec() const { return spec_; }
    Spec& spec() { return spec_; }
    Command* parent() const { return parent_; }
    Command* find(const std::string& nameOrAlias) const;  // direct child
    std::vector<Command*> children() const;               // sorted by name
    bool hasRun() const { return static_cast<bool>(spec_.run); }
    bool isRoot() const { return parent_ == nullptr; }
    Command& root();

    FlagSet& flags() { return flags_; }                    // the command's own flags
    FlagSet& persistentFlags() { return persistent_; }     // inherited by descendants
    const FlagSet& flags() const { return flags_; }
    const FlagSet& persistentFlags() const { return persistent_; }

    // Flag lookup as seen by this command: own flags and own persistent flags,
    // then ancestors' persistent flags. A local flag hides an inherited flag of
    // the same long name, and with it that flag's shorthand.
    Flag* lookupFlag(const std::string& name);
    Flag* lookupShort(char shorthand);

    void setVersion(std::string version) { version_ = std::move(version); }
    void setPersistentPreRun(HookFn hook) { preRun_ = std::move(hook); }
    void setHelpFunc(HelpFn fn) { help_ = std::move(fn); }
    HelpFn helpFunc();  // this command's or the nearest ancestor's, else the default

    // Texts.
    std::string usageText();     // "Usage:\n  ..." block, as printed after an error
    std::string helpText();      // long description + usage, as --help prints it
    std::string flagUsages(bool inherited);  // the aligned flag listing

    // Runs the tree over the words (without the program name). Returns the exit
    // status; the report of a failure goes to `err`.
    int execute(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
        return execute(words, &out, &err);
    }
    // The same, printing to the program's standard output and error, whose
    // streams (and the C++ locale they carry) are made only when something
    // is printed through them: a plain `--version` makes neither.
    int execute(const std::vector<std::string>& words) { return execute(words, nullptr, nullptr); }

private:
    friend struct Context;
    struct Lazy {
        const char* const* words;
        void (*build)(Command&);
        bool names(const std::string& word) const;
    };
    int execute(const std::vector<std::string>& words, std::ostream* given, std::ostream* givenErr);
    // Runs the pending registrations naming `word`, or all of them for null.
    void expand(const std::string* word) const;

    Spec spec_;
    Command* parent_ = nullptr;
    std::vector<std::unique_ptr<Command>> children_;
    mutable std::vector<Lazy> lazy_;
    FlagSet flags_;
    FlagSet persistent_;
    std::string version_;
    HookFn preRun_;
    HelpFn help_;
};

}  // namespace zaro::cli
