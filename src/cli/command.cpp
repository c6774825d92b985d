/*
 * Finds the command a line of words names, fills its flags, runs it, and writes help, usage and
 * errors. Command::execute drives this: findCommand walks down the tree and returns the flags it
 * skipped plus the words left, parseFlags stores flag values through setFlag, and then come the
 * argument rule, the nearest pre-run hook, the required-flag check and the run function, in that
 * order. Values are kept in the Flag objects of the tree, where Context reads them by name, so
 * parsing has to come before any handler. Subcommands can be registered lazily; they are built
 * when a lookup names them or when a listing needs the full set. Failures travel as exceptions and
 * become exit code 1 in execute.
 */
#include "cli/command.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <set>
#include <sstream>

#include "base/error.h"
#include "base/terminal.h"
#include "base/text.h"
#include "base/time.h"

namespace zaro::cli {

namespace {

// The word printed after a flag's name in the listing. Empty for a Bool, and formatFlagUsages then
// adds nothing, not even the blank.
std::string typeName(const Flag& f) {
    switch (f.type) {
        case FlagType::String: return "string";
        case FlagType::Bool: return "";
        case FlagType::Int: return "int";
        case FlagType::Duration: return "duration";
        case FlagType::StringList: return "strings";
        case FlagType::StringArray: return "stringArray";
    }
    return "";
}

// A Bool leaves the next word alone: in "--flag x" the x stays an argument, and a value has to be
// attached as "--flag=false".
bool takesValue(const Flag& f) { return f.type != FlagType::Bool; }

// Spelling of a flag in messages: "--name" or "-n, --name".
std::string flagSpelling(const Flag& f) {
    if (f.shorthand) return std::string("-") + f.shorthand + ", --" + f.name;
    return "--" + f.name;
}

// Writes out only on success, so a refused word leaves the flag's earlier value. Just the listed
// spellings count: "yes" or "tRUE" is refused.
bool parseBool(const std::string& s, bool& out) {
    static const std::set<std::string> kYes{"1", "t", "T", "TRUE", "true", "True"};
    static const std::set<std::string> kNo{"0", "f", "F", "FALSE", "false", "False"};
    if (kYes.count(s)) { out = true; return true; }
    if (kNo.count(s)) { out = false; return true; }
    return false;
}

// An integer as strtoll reads it in base 0 (a sign, then decimal, 0x hex or
// 0 octal digits; no blanks) inside the flag's range.
template <typename Invalid>
int64_t parseIntValue(const std::string& value, const IntRange& range, const Invalid& invalid) {
    // strtoll would skip leading blanks and read an empty string as 0 with end at the terminator,
    // so the check of end below would accept both.
    if (value.empty() || std::isspace(static_cast<unsigned char>(value[0])))
        throw invalid("strconv.ParseInt: parsing " + text::quote(value) + ": invalid syntax");
    // strtoll reports overflow through errno and does not clear it on success, so an ERANGE left
    // by an earlier call would refuse a good value.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(value.c_str(), &end, 0);
    // Tested before overflow, so digits too large for the type but followed by a letter count as
    // bad syntax. "08" fails here as well: the leading 0 means octal and reading stops at the 8.
    if (*end != '\0') throw invalid("strconv.ParseInt: parsing " + text::quote(value) + ": invalid syntax");
    if (errno == ERANGE) throw invalid("strconv.ParseInt: parsing " + text::quote(value) + ": value out of range");
    if (v < range.min || v > range.max) {
        // With no upper limit the message names the lower one alone: -1 against a minimum of 0
        // gives "must not be negative", 0 against a minimum of 1 gives "must be at least 1".
        if (range.max == std::numeric_limits<int64_t>::max())
            throw invalid(range.min == 0 ? "must not be negative" : "must be at least " + std::to_string(range.min));
        throw invalid("must be between " + std::to_string(range.min) + " and " + std::to_string(range.max));
    }
    return v;
}

// Assigns a textual value to a flag, with the framework's messages for bad values.
void setFlag(Flag& f, const std::string& value) {
    // Makes the error but leaves the throwing to the caller, so parseIntValue can use it with its
    // own reasons without knowing the flag.
    auto invalid = [&](const std::string& why) {
        return Error("invalid argument " + text::quote(value) + " for " + text::quote(flagSpelling(f)) +
                     " flag: " + why);
    };
    switch (f.type) {
        case FlagType::String:
            f.str = value;
            break;
        case FlagType::Bool:
            if (!parseBool(value, f.boolean))
                throw invalid("strconv.ParseBool: parsing " + text::quote(value) + ": invalid syntax");
            break;
        case FlagType::Int:
            f.integer = parseIntValue(value, f.range, invalid);
            break;
        case FlagType::Duration:
            // The parser's own error names neither flag nor value, so its text is wrapped in the
            // same message as for the other types.
            try {
                f.duration = time::parseDuration(value);
            } catch (const std::exception& e) {
                throw invalid(e.what());
            }
            break;
        // The value is split here, while StringArray below takes it whole, so "a,b" stays one item
        // there. Repeated items are kept in both.
        case FlagType::StringList: {
            auto items = text::splitQuoted(value, ',');
            // The first occurrence replaces the default; later ones append.
            if (!f.changed) f.list.clear();
            f.list.insert(f.list.end(), items.begin(), items.end());
            break;
        }
        case FlagType::StringArray:
            if (!f.changed) f.list.clear();
            f.list.push_back(value);
            break;
    }
    // Set after the value, because the list branches above read it to tell the first occurrence
    // from later ones, and skipped when a branch throws. It is also what the required-flag check
    // in execute looks at. onSet comes last, so it sees the stored value, and it runs once per
    // occurrence.
    f.changed = true;
    if (f.onSet) f.onSet(f);
}

// The number of single-byte insertions, deletions and replacements that turn a into b, computed
// with two rows of the table instead of all of it. Two swapped letters cost 2: "lsit" is 2 away
// from "list".
size_t levenshtein(const std::string& a, const std::string& b) {
    std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
    // Row 0: reaching the first j bytes of b from nothing takes j insertions.
    for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            // The cheapest of dropping a byte of a, adding one of b, or going on from both
            // prefixes, which is free when the bytes match.
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
        }
        std::swap(prev, cur);
    }
    // The swap has put the last finished row into prev. With an empty a the loop never ran and
    // this is the length of b.
    return prev[b.size()];
}

// Used where the caller writes its own line breaks after a text, so the listing's final newline
// does not turn into an empty line.
std::string trimRight(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
    return s;
}

// Counts runes, not bytes, so names with non-ASCII letters still line up. The comparison also
// keeps width - n from wrapping around when s is already wider.
std::string rpad(const std::string& s, size_t width) {
    size_t n = text::runeCount(s);
    return n >= width ? s : s + std::string(width - n, ' ');
}

}  // namespace

// ---- FlagSet ----

Flag& FlagSet::add(std::unique_ptr<Flag> flag) {
    // The set owns each flag through its own pointer, so the reference returned here, and the
    // pointers find gives out, stay valid while flags_ grows. A name added twice is found at its
    // first entry.
    flags_.push_back(std::move(flag));
    return *flags_.back();
}

Flag& FlagSet::String(const std::string& name, char shorthand, const std::string& def, const std::string& usage) {
    auto f = std::make_unique<Flag>();
    f->name = name;
    f->shorthand = shorthand;
    f->type = FlagType::String;
    f->usage = usage;
    f->str = def;
    // defaultText is for the listing only, and an empty one suppresses the "(default ...)" part.
    // The other types follow the same rule: false, 0, a zero duration and an empty list are not
    // shown.
    f->defaultText = def.empty() ? "" : text::quote(def);
    return add(std::move(f));
}

Flag& FlagSet::Bool(const std::string& name, char shorthand, bool def, const std::string& usage) {
    auto f = std::make_unique<Flag>();
    f->name = name;
    f->shorthand = shorthand;
    f->type = FlagType::Bool;
    f->usage = usage;
    f->boolean = def;
    f->defaultText = def ? "true" : "";
    return add(std::move(f));
}

Flag& FlagSet::Int(const std::string& name, char shorthand, int64_t def, const std::string& usage, IntRange range) {
    auto f = std::make_unique<Flag>();
    f->name = name;
    f->shorthand = shorthand;
    f->type = FlagType::Int;
    f->usage = usage;
    f->integer = def;
    // The range applies to values that arrive through setFlag; the default is stored as given,
    // without a check.
    f->range = range;
    f->defaultText = def == 0 ? "" : std::to_string(def);
    return add(std::move(f));
}

Flag& FlagSet::Duration(const std::string& name, char shorthand, std::chrono::nanoseconds def,
                        const std::string& usage) {
    auto f = std::make_unique<Flag>();
    f->name = name;
    f->shorthand = shorthand;
    f->type = FlagType::Duration;
    f->usage = usage;
    f->duration = def;
    f->defaultText = def.count() == 0 ? "" : time::formatDuration(def);
    return add(std::move(f));
}

Flag& FlagSet::StringArray(const std::string& name, char shorthand, const std::vector<std::string>& def,
                           const std::string& usage) {
    // StringList has already put the flag in the set and returns a reference to it, so changing
    // the type here changes the stored flag.
    Flag& f = StringList(name, shorthand, def, usage);
    f.type = FlagType::StringArray;
    return f;
}

Flag& FlagSet::StringList(const std::string& name, char shorthand, const std::vector<std::string>& def,
                          const std::string& usage) {
    auto f = std::make_unique<Flag>();
    f->name = name;
    f->shorthand = shorthand;
    f->type = FlagType::StringList;
    f->usage = usage;
    f->list = def;
    f->defaultText = def.empty() ? "" : "[" + text::join(def, ",") + "]";
    return add(std::move(f));
}

// Looks in this set alone and does nothing for a name it does not hold, so the flag has to be
// added first.
void FlagSet::markRequired(const std::string& name) {
    if (Flag* f = find(name)) f->required = true;
}

Flag* FlagSet::find(const std::string& name) {
    for (auto& f : flags_)
        if (f->name == name) return f.get();
    return nullptr;
}

const Flag* FlagSet::find(const std::string& name) const {
    for (auto& f : flags_)
        if (f->name == name) return f.get();
    return nullptr;
}

// A flag without a shorthand holds 0 here, so a search for 0 would match the first such flag;
// callers pass a real letter.
Flag* FlagSet::findShort(char shorthand) {
    for (auto& f : flags_)
        if (f->shorthand == shorthand) return f.get();
    return nullptr;
}

// ---- Context ----

const Flag& Context::flag(const std::string& name) const {
    // Starts at the command being run, so flags inherited from its parents are found too.
    Flag* f = cmd.lookupFlag(name);
    if (!f) throw Error("flag accessed but not defined: " + name);
    return *f;
}
// These accessors read one field without looking at the flag's type, so a flag must be read with
// the accessor of the type it was registered as.
const std::string& Context::str(const std::string& name) const { return flag(name).str; }
bool Context::boolean(const std::string& name) const { return flag(name).boolean; }
int64_t Context::integer(const std::string& name) const { return flag(name).integer; }
const std::vector<std::string>& Context::list(const std::string& name) const { return flag(name).list; }
std::chrono::nanoseconds Context::duration(const std::string& name) const { return flag(name).duration; }
bool Context::changed(const std::string& name) const { return flag(name).changed; }

// ---- Argument rules ----

ArgsFn exactArgs(int n) {
    // The count is captured by value because the rule is called long after this function has
    // returned. A broken rule is reported by throwing, which execute turns into an error with the
    // usage text.
    return [n](const Command&, const std::vector<std::string>& args) {
        if (static_cast<int>(args.size()) != n)
            throw Error("accepts " + std::to_string(n) + " arg(s), received " + std::to_string(args.size()));
    };
}

ArgsFn minimumNArgs(int n) {
    return [n](const Command&, const std::vector<std::string>& args) {
        if (static_cast<int>(args.size()) < n)
            throw Error("requires at least " + std::to_string(n) + " arg(s), only received " +
                        std::to_string(args.size()));
    };
}

ArgsFn maximumNArgs(int n) {
    return [n](const Command&, const std::vector<std::string>& args) {
        if (static_cast<int>(args.size()) > n)
            throw Error("accepts at most " + std::to_string(n) + " arg(s), received " + std::to_string(args.size()));
    };
}

ArgsFn rangeArgs(int min, int max) {
    return [min, max](const Command&, const std::vector<std::string>& args) {
        // Both ends are allowed: rangeArgs(1, 2) takes one or two arguments and refuses none or
        // three.
        int n = static_cast<int>(args.size());
        if (n < min || n > max)
            throw Error("accepts between " + std::to_string(min) + " and " + std::to_string(max) +
                        " arg(s), received " + std::to_string(n));
    };
}

// ---- Command ----

Command::Command(Spec spec) : spec_(std::move(spec)) {}

// The child keeps a plain pointer to this command, so a command must stay at its address once it
// has children. The children are held by pointer, so references returned earlier survive later
// additions.
Command& Command::add(Spec spec) {
    auto child = std::make_unique<Command>(std::move(spec));
    child->parent_ = this;
    children_.push_back(std::move(child));
    return *children_.back();
}

// The array is kept by pointer, not copied: it must end with a null pointer and stay alive until
// the entry is built. find builds an entry only for a word in this array, so aliases have to be
// listed as well as the name.
void Command::addLazy(const char* const* words, void (*build)(Command&)) {
    lazy_.push_back({words, build});
}

bool Command::Lazy::names(const std::string& word) const {
    for (const char* const* w = words; *w; ++w)
        if (word == *w) return true;
    return false;
}

void Command::expand(const std::string* word) const {
    // Taken out of the list before any runs: a registration that looks up a
    // shared group (find) while it builds finds no second copy of itself due.
    std::vector<Lazy> due;
    // A null word takes every entry. erase returns the next position, so the iterator moves on by
    // itself only when an entry stays.
    for (auto it = lazy_.begin(); it != lazy_.end();) {
        if (!word || it->names(*word)) {
            due.push_back(std::move(*it));
            it = lazy_.erase(it);
        } else {
            ++it;
        }
    }
    // Building is the lookup's cache filling in: the tree is the same either way.
    for (Lazy& l : due) l.build(const_cast<Command&>(*this));
}

// The first word of the use text: "list [flags]" gives "list".
std::string Command::name() const {
    auto pos = spec_.use.find(' ');
    return pos == std::string::npos ? spec_.use : spec_.use.substr(0, pos);
}

std::string Command::commandPath() const {
    return parent_ ? parent_->commandPath() + " " + name() : name();
}

// Builds just the lazy entries that answer to the word, so looking up one command leaves its
// unbuilt siblings alone. Returns null when nothing matches.
Command* Command::find(const std::string& word) const {
    if (!lazy_.empty()) expand(&word);
    // All names are tried before any alias, so a child called by the word wins over an earlier
    // sibling that has it as an alias.
    for (auto& c : children_) {
        if (c->name() == word) return c.get();
    }
    for (auto& c : children_) {
        for (auto& a : c->spec_.aliases)
            if (a == word) return c.get();
    }
    return nullptr;
}

std::vector<Command*> Command::children() const {
    // A listing needs every command, so all pending entries are built. Lookups may have built some
    // of them earlier, which makes the stored order vary; the sort below gives the same list each
    // time. Hidden commands are included, and callers filter them.
    if (!lazy_.empty()) expand(nullptr);
    std::vector<Command*> out;
    for (auto& c : children_) out.push_back(c.get());
    std::stable_sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->name() < b->name(); });
    return out;
}

Command& Command::root() {
    Command* c = this;
    while (c->parent_) c = c->parent_;
    return *c;
}

// The nearest definition wins: the command's own flags, its own persistent ones, then the
// persistent ones of each parent going up. A parent's ordinary flags are not inherited.
Flag* Command::lookupFlag(const std::string& name) {
    if (Flag* f = flags_.find(name)) return f;
    if (Flag* f = persistent_.find(name)) return f;
    for (Command* p = parent_; p; p = p->parent_)
        if (Flag* f = p->persistent_.find(name)) return f;
    return nullptr;
}

Flag* Command::lookupShort(char shorthand) {
    // A local flag hides the inherited flag of the same long name, shorthand included.
    auto hidden = [this](const Flag& f) { return flags_.find(f.name) || persistent_.find(f.name); };
    if (Flag* f = flags_.findShort(shorthand)) return f;
    if (Flag* f = persistent_.findShort(shorthand)) return f;
    for (Command* p = parent_; p; p = p->parent_) {
        // A hidden match does not end the search: a parent further up may use the same letter for
        // a flag of another name.
        Flag* f = p->persistent_.findShort(shorthand);
        if (f && !hidden(*f)) return f;
    }
    return nullptr;
}

// The nearest help function going up applies. It is called with the command asked about, so an
// inherited one describes that command and not the one it was set on.
HelpFn Command::helpFunc() {
    for (Command* c = this; c; c = c->parent_)
        if (c->help_) return c->help_;
    return [](Command& c, const std::vector<std::string>&, std::ostream& out) { out << c.helpText(); };
}

namespace {

// pflag-style listing: "  -o, --output string   usage (default "table")".
std::string formatFlagUsages(const std::vector<const Flag*>& flags) {
    std::vector<std::pair<std::string, std::string>> lines;
    size_t maxlen = 0;
    for (const Flag* f : flags) {
        if (f->hidden) continue;
        // Six blanks replace "  -x, " when there is no shorthand, so the long names start in the
        // same column.
        std::string left = f->shorthand ? std::string("  -") + f->shorthand + ", --" + f->name : "      --" + f->name;
        std::string type = typeName(*f);
        if (!type.empty()) left += " " + type;
        std::string usage = f->usage;
        if (!f->defaultText.empty()) usage += " (default " + f->defaultText + ")";
        // "  -o, --output string" is 21 bytes; if it is the longest, every usage starts after 24
        // characters, the 21 plus the gap of three added below.
        maxlen = std::max(maxlen, left.size());
        lines.emplace_back(left, usage);
    }
    std::string out;
    for (auto& [left, usage] : lines) {
        std::string u = usage;
        // Continuation lines of a multi-line usage line up with the first.
        std::string indent = "\n" + std::string(maxlen + 3, ' ');
        // The inserted text starts with a newline itself, so the search has to continue behind it;
        // otherwise it would find that newline again and never end.
        for (size_t pos = 0; (pos = u.find('\n', pos)) != std::string::npos; pos += indent.size())
            u.replace(pos, 1, indent);
        out += left + std::string(maxlen - left.size(), ' ') + "   " + u + "\n";
    }
    return out;
}

std::vector<const Flag*> sortedFlags(std::vector<const Flag*> v) {
    std::sort(v.begin(), v.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
    return v;
}

}  // namespace

std::string Command::flagUsages(bool inherited) {
    std::vector<const Flag*> v;
    // Declared at function level because v holds its address until the listing is formatted in the
    // last line.
    Flag help;  // every command answers --help without registering it
    if (!inherited) {
        for (auto& f : flags_.all()) v.push_back(f.get());
        // A persistent flag with the name of an ordinary one is left out, since lookupFlag would
        // return the ordinary one.
        for (auto& f : persistent_.all())
            if (!flags_.find(f->name)) v.push_back(f.get());
        if (!lookupFlag("help")) {
            help.name = "help";
            help.type = FlagType::Bool;
            // The letter is offered only while no reachable flag uses it, which matches how
            // parseFlags treats "-h".
            help.shorthand = lookupShort('h') ? 0 : 'h';
            help.usage = "help for " + name();
            v.push_back(&help);
        }
    } else {
        // Starting with the command's own names leaves out inherited flags they hide. Going up
        // from the nearest parent, insert fails for a name already met, so the flag listed is the
        // one a lookup finds.
        std::set<std::string> seen;
        for (auto& f : flags_.all()) seen.insert(f->name);
        for (auto& f : persistent_.all()) seen.insert(f->name);
        for (Command* p = parent_; p; p = p->parent_)
            for (auto& f : p->persistent_.all())
                if (seen.insert(f->name).second) v.push_back(f.get());
    }
    return formatFlagUsages(sortedFlags(v));
}

std::string Command::usageText() {
    std::ostringstream o;
    auto visible = [](const std::vector<Command*>& cs) {
        std::vector<Command*> out;
        for (Command* c : cs)
            if (!c->spec_.hidden) out.push_back(c);
        return out;
    };
    auto subs = visible(children());
    std::string local = flagUsages(false), inherited = flagUsages(true);

    o << "Usage:";
    if (hasRun()) {
        // Uses the whole use text, argument placeholders included, behind the parent's path;
        // "[flags]" is added only when the text does not already place it.
        std::string useLine = parent_ ? parent_->commandPath() + " " + spec_.use : spec_.use;
        if ((!local.empty() || !inherited.empty()) && useLine.find("[flags]") == std::string::npos)
            useLine += " [flags]";
        o << "\n  " << useLine;
    }
    if (!subs.empty()) o << "\n  " << commandPath() << " [command]";
    if (!spec_.aliases.empty()) o << "\n\nAliases:\n  " << name() << ", " << text::join(spec_.aliases, ", ");
    if (!spec_.example.empty()) o << "\n\nExamples:\n" << spec_.example;
    if (!subs.empty()) {
        // The name column is at least 11 wide, and one longer name widens it for the whole list.
        size_t pad = 11;
        for (Command* c : subs) pad = std::max(pad, c->name().size());
        o << "\n\nAvailable Commands:";
        for (Command* c : subs) o << "\n  " << rpad(c->name(), pad) << " " << c->spec_.shortText;
    }
    if (!local.empty()) o << "\n\nFlags:\n" << trimRight(local);
    if (!inherited.empty()) o << "\n\nGlobal Flags:\n" << trimRight(inherited);
    if (!subs.empty()) o << "\n\nUse \"" << commandPath() << " [command] --help\" for more information about a command.";
    o << "\n";
    return o.str();
}

// Prefers the long text to the short one. When the chosen text is blank, the usage follows
// directly, without empty lines before it.
std::string Command::helpText() {
    std::string desc = spec_.longText.empty() ? spec_.shortText : spec_.longText;
    std::string out;
    if (!trimRight(desc).empty()) out = trimRight(desc) + "\n\n";
    return out + usageText();
}

namespace {

// What parsing yields besides flag values, which go straight into the Flag objects. help and
// version are requests that execute acts on once all words are read, so a bad flag after "--help"
// is still an error.
struct Parsed {
    std::vector<std::string> args;
    bool help = false;
    bool version = false;
};

// Parses the words after the command path: flags into the command's flag
// set (own and inherited), everything else into the argument list.
Parsed parseFlags(Command& cmd, const std::vector<std::string>& words) {
    Parsed p;
    auto isHelp = [&](const Flag* f) { return f && f->name == "help" && f == cmd.lookupFlag("help"); };
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // Everything behind "--" is an argument, even words that start with a dash; the "--"
        // itself is dropped.
        if (w == "--") {
            p.args.insert(p.args.end(), words.begin() + static_cast<long>(i) + 1, words.end());
            break;
        }
        if (w.size() > 2 && w.compare(0, 2, "--") == 0) {
            std::string body = w.substr(2);
            // Splits at the first "=", so the value may contain more of them: "--env=A=B" sets env
            // to "A=B".
            auto eq = body.find('=');
            std::string name = eq == std::string::npos ? body : body.substr(0, eq);
            Flag* f = cmd.lookupFlag(name);
            // The built-in help answers only when no flag of that name is registered and no value
            // is attached; an unregistered "--help=x" falls through to the unknown-flag error.
            if (!f && name == "help" && eq == std::string::npos) {
                p.help = true;
                continue;
            }
            if (!f) throw Error("unknown flag: --" + name);
            if (eq != std::string::npos) {
                setFlag(*f, body.substr(eq + 1));
            } else if (!takesValue(*f)) {
                setFlag(*f, "true");
            } else if (i + 1 < words.size()) {
                // The next word is taken whatever it looks like: after a flag that needs a value,
                // even "-x" or "--" becomes that value.
                setFlag(*f, words[++i]);
            } else {
                throw Error("flag needs an argument: --" + name);
            }
            // Tested after the value is stored, so a registered help flag given as "--help=false"
            // asks for nothing. A version flag counts only on the root command.
            if (isHelp(f) && f->boolean) p.help = true;
            if (f->name == "version" && cmd.isRoot() && f->boolean) p.version = true;
            continue;
        }
        if (w.size() > 1 && w[0] == '-' && w[1] != '-') {
            // One or more shorthands: "-q", "-qo json", "-ojson", "-o=json".
            for (size_t j = 1; j < w.size(); ++j) {
                // In "-qo json", with q a Bool, q is set to true and the loop goes on to o, which
                // has nothing behind it and takes "json" from the next word.
                char c = w[j];
                Flag* f = cmd.lookupShort(c);
                if (!f && c == 'h') {
                    p.help = true;
                    continue;
                }
                if (!f) throw Error(std::string("unknown shorthand flag: '") + c + "' in " + w);
                std::string rest = w.substr(j + 1);
                if (!takesValue(*f)) {
                    // Behind a Bool only "=" introduces a value; any other letter is the next
                    // shorthand of the group. Moving j to the end stops the value from being read
                    // as letters.
                    if (!rest.empty() && rest[0] == '=') {
                        setFlag(*f, rest.substr(1));
                        j = w.size();
                    } else {
                        setFlag(*f, "true");
                    }
                } else {
                    if (!rest.empty()) {
                        // One "=" is dropped, so "-ojson" and "-o=json" mean the same, and "-o==x"
                        // gives "=x".
                        setFlag(*f, rest[0] == '=' ? rest.substr(1) : rest);
                    } else if (i + 1 < words.size()) {
                        setFlag(*f, words[++i]);
                    } else {
                        throw Error(std::string("flag needs an argument: '") + c + "' in -" + c);
                    }
                    j = w.size();
                }
                if (isHelp(f) && f->boolean) p.help = true;
                if (f->name == "version" && cmd.isRoot() && f->boolean) p.version = true;
            }
            continue;
        }
        // An argument does not end flag parsing, so flags may follow it. A single "-" also ends up
        // here.
        p.args.push_back(w);
    }
    return p;
}

// Walks the leading command words from the root down. Flags met on the way
// are skipped (with their value when the flag known there takes one), so
// "zaro -o json container list" finds "container list".
Command* findCommand(Command& root, const std::vector<std::string>& words, std::vector<std::string>& rest,
                     std::string& unknownWord) {
    Command* cur = &root;
    size_t i = 0;
    std::vector<std::string> skipped;
    for (; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--") break;
        if (w.size() > 1 && w[0] == '-') {
            skipped.push_back(w);
            // The value is attached, so the following word does not belong to this flag.
            if (w.find('=') != std::string::npos) continue;
            Flag* f = nullptr;
            if (w.compare(0, 2, "--") == 0) f = cur->lookupFlag(w.substr(2));
            else if (w.size() == 2) f = cur->lookupShort(w[1]);
            // The flag is looked up at the command reached so far. One defined only on a deeper
            // subcommand is not known yet, and its value would be taken for a command word, so
            // such a flag belongs after its subcommand.
            if (f && takesValue(*f) && i + 1 < words.size()) skipped.push_back(words[++i]);
            continue;
        }
        if (cur->spec().disableFlagParsing) break;
        Command* next = cur->find(w);
        if (!next) {
            // An unmatched word is an error only at a root that cannot run by itself; anywhere
            // else it stays in rest as an argument of the command reached.
            if (cur->isRoot() && !cur->hasRun()) unknownWord = w;
            break;
        }
        cur = next;
    }
    // Skipped flags come first, then everything from the stopping point, a "--" included. For
    // "zaro -o json container list x" the command is "container list" and rest is "-o json x".
    rest = skipped;
    rest.insert(rest.end(), words.begin() + static_cast<long>(i), words.end());
    return cur;
}

std::string suggestions(Command& root, const std::string& word) {
    std::vector<std::string> found;
    for (Command* c : root.children()) {
        if (c->spec().hidden) continue;
        // Two edits or fewer, or a typed beginning of the name: "cont" is five edits from
        // "container" but still suggests it. Aliases are not compared.
        bool close = levenshtein(word, c->name()) <= 2 ||
                     (!word.empty() && c->name().compare(0, word.size(), word) == 0);
        if (close) found.push_back(c->name());
    }
    if (found.empty()) return "";
    std::string s = "\n\nDid you mean this?\n";
    for (auto& f : found) s += "\t" + f + "\n";
    return s;
}

}  // namespace

// Ends the process through SIGPIPE when standard output is a pipe or socket whose reader has gone,
// and returns in every other case, a failed fstat or poll included. report calls it first, so a
// run whose reader left ends by the signal instead of printing an error.
void endIfOutputClosed() {
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return;
    // The zero time-out asks for the present state without waiting. A full pipe that still has a
    // reader shows neither error nor hang-up and counts as open.
    struct pollfd p = {STDOUT_FILENO, POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & (POLLERR | POLLHUP)) == 0) return;
    ::signal(SIGPIPE, SIG_DFL);
    // Restoring the default action is not enough: a blocked SIGPIPE would stay pending and raise
    // would return.
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    ::sigprocmask(SIG_UNBLOCK, &pipeSet, nullptr);
    ::raise(SIGPIPE);
}

int Command::execute(const std::vector<std::string>& words, std::ostream* given, std::ostream* givenErr) {
    // Streams are fetched at each use, so the terminal's are asked for only when the caller gave
    // none and something is written.
    auto out = [given]() -> std::ostream& { return given ? *given : terminal::out(); };
    auto err = [givenErr]() -> std::ostream& { return givenErr ? *givenErr : terminal::err(); };
    auto flushOut = [given] { given ? (void)given->flush() : terminal::flushOut(); };
    std::vector<std::string> rest;
    std::string unknown;
    Command* cmd = findCommand(*this, words, rest, unknown);

    // Gives the exit code for a failure. A SilentError prints nothing and leaves just the code.
    // Otherwise the message appears twice, first with "Error: " and again on its own as the last
    // line, with the usage between them unless the command silences it.
    auto report = [&](Command& c, const std::exception& e, bool usage) {
        if (dynamic_cast<const SilentError*>(&e)) return 1;
        endIfOutputClosed();
        err() << "Error: " << e.what() << "\n";
        if (usage && !c.spec_.silenceUsage) err() << c.usageText() << "\n";
        err() << e.what() << "\n";
        return 1;
    };

    // Comes before any flag is parsed, so an unknown command word is reported even when "--help"
    // stands beside it.
    if (!unknown.empty()) {
        std::string msg = "unknown command " + text::quote(unknown) + " for " + text::quote(commandPath()) +
                          suggestions(*this, unknown);
        err() << "Error: " << msg << "\n";
        err() << "Run '" << commandPath() << " --help' for usage.\n";
        err() << msg << "\n";
        return 1;
    }

    Parsed parsed;
    // Such a command gets its words untouched, "--help" and "--version" included, and has to
    // handle them itself.
    if (cmd->spec_.disableFlagParsing) {
        parsed.args = rest;
    } else {
        try {
            parsed = parseFlags(*cmd, rest);
        } catch (const std::exception& e) {
            return report(*cmd, e, true);
        }
    }

    flushOut();
    // Help goes before version, and both before the argument rule and the required flags, so they
    // work on a line that would otherwise be incomplete.
    if (parsed.help) {
        cmd->helpFunc()(*cmd, parsed.args, out());
        return 0;
    }
    if (parsed.version) {
        const std::string line = name() + " version " + version_ + "\n";
        given ? (void)(*given << line) : terminal::writeOut(line);
        return 0;
    }
    // A command that only groups others shows its help and counts as success, whatever arguments
    // are left.
    if (!cmd->hasRun()) {
        cmd->helpFunc()(*cmd, parsed.args, out());
        return 0;
    }
    try {
        if (cmd->spec_.args) cmd->spec_.args(*cmd, parsed.args);
        // Only the nearest hook runs, so one set on a subcommand replaces its parent's instead of
        // adding to it. It receives the command being run, and required flags have not been
        // checked at this point.
        for (Command* c = cmd; c; c = c->parent_) {
            if (c->preRun_) {
                c->preRun_(*cmd, parsed.args);
                break;
            }
        }
        // Collects every missing flag before failing, so one message names them all. What counts
        // is changed, not the value: giving a flag its default explicitly is enough.
        std::vector<std::string> missing;
        for (auto* set : {&cmd->flags_, &cmd->persistent_})
            for (auto& f : set->all())
                if (f->required && !f->changed) missing.push_back(f->name);
        // A required flag of a parent is not demanded when the command has an ordinary flag of the
        // same name, since that one hides it.
        for (Command* p = cmd->parent_; p; p = p->parent_)
            for (auto& f : p->persistent_.all())
                if (f->required && !f->changed && !cmd->flags_.find(f->name)) missing.push_back(f->name);
        if (!missing.empty()) {
            std::sort(missing.begin(), missing.end());
            throw Error("required flag(s) \"" + text::join(missing, "\", \"") + "\" not set");
        }
        Context ctx{*cmd, parsed.args};
        cmd->spec_.run(ctx);
        // C stdio and the output stream have separate buffers, so both are flushed. Done inside
        // the try, so an exception from the flush is reported like one from the run.
        std::fflush(stdout);
        flushOut();
    } catch (const std::exception& e) {
        // What the command wrote before failing goes out ahead of the error message, which keeps
        // the two in order when both reach the same terminal.
        std::fflush(stdout);
        flushOut();
        return report(*cmd, e, true);
    }
    return 0;
}

}  // namespace zaro::cli
