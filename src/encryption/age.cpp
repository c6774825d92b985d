/*
 * Encrypts and decrypts by running age as a child process, and keeps the key files that name its
 * recipients. Encrypt and Decrypt wrap the streaming forms, feeding one buffer in and gathering
 * the output. A new public key is taken from age-keygen's output and written to cdn.pub, from
 * where BuildRecipients reads it, with the optional keys, into the list the encrypting calls take.
 * The functions that write key files do not take the directory lock themselves: a caller that
 * needs check and change to be one step holds lockKeyDir around both.
 */
#include "encryption/age.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/syserror.h"
#include "base/text.h"

namespace zaro::encryption {
namespace {

std::string keyPath(const std::string& dir, std::string_view name) { return fs::join(dir, name); }

// PATH is asked first, then the three directories in order, so a program is still found when the
// caller's PATH leaves out, say, /snap/bin. `missing` is the whole error text.
std::string findProgram(const std::string& name, const std::string& missing) {
    if (auto p = exec::LookPath(name)) return *p;
    for (const char* d : {"/usr/bin/", "/usr/local/bin/", "/snap/bin/"}) {
        std::string candidate = d + name;
        if (fs::exists(candidate)) return candidate;
    }
    throw Error(missing);
}

void makeKeyDir(const std::string& dir) {
    withContext("create encryption dir", [&] { fs::mkdirAll(dir, 0700); });
}

// A public key file: the key and one newline. A file being replaced keeps
// its mode; a new one is 0644. Written whole by rename, so a reader never
// sees half a key.
void writePublicKey(const std::string& path, const std::string& key) {
    fs::replaceFileKeepingOwner(path, key + "\n", 0644);
}

std::string trimmedStderr(const exec::StreamIO& io) { return text::trimSpace(io.errText); }

// Each recipient becomes its own -r pair, trimmed, and blank entries are dropped: {" age1abc\n",
// ""} gives -e -r age1abc.
std::vector<std::string> encryptArgs(const std::vector<std::string>& recipients) {
    if (recipients.empty()) throw Error("encrypt: at least one recipient required");
    std::vector<std::string> args{"-e"};
    for (const auto& r : recipients) {
        std::string t = text::trimSpace(r);
        if (t.empty()) continue;
        args.push_back("-r");
        args.push_back(std::move(t));
    }
    return args;
}

// age opens the identity by its name and would wait for ever on a FIFO put
// there: it must be a small regular file, like every key file we read.
void checkIdentity(const std::string& identityPath) {
    // The content is read for the check alone and then dropped; age opens the path itself.
    std::optional<std::string> identity = withContext("decrypt: identity file", [&] {
        return fs::readFileCappedIfExists(identityPath, kMaxKeyFileBytes);
    });
    if (!identity) throw Error("decrypt: identity file not found: " + identityPath);
}

// A key file that may be absent: nullopt when it is missing or blank; a file
// that is there but cannot be read as a small regular file is an error, not
// a recipient left out.
std::optional<std::string> readOptionalKey(const std::string& path) {
    std::optional<std::string> content = withContext([&] { return "read key " + fs::baseName(path); }, [&] {
        return fs::readFileCappedIfExists(path, kMaxKeyFileBytes);
    });
    if (!content) return std::nullopt;
    std::string t = text::trimSpace(*content);
    if (t.empty()) return std::nullopt;
    return t;
}

}  // namespace

std::string findAgeBinary() { return findProgram("age", "age binary not found. Install with: apt install age"); }

std::string findAgeKeygenBinary() {
    return findProgram("age-keygen", "age-keygen binary not found. Install with: apt install age");
}

// Asks the same lookup the runs use, so a yes here means findAgeBinary has a path to give. Other
// kinds of exception pass through.
bool IsAgeAvailable() {
    try {
        findAgeBinary();
        return true;
    } catch (const Error&) {
        // Not found is the answer asked for; the caller says what to install.
        return false;
    }
}

// The arguments are built before the program is looked up, so an empty recipient list is reported
// even on a host without age.
void encryptStream(const std::vector<std::string>& recipients, exec::StreamIO& io) {
    std::vector<std::string> args = encryptArgs(recipients);
    std::string age = findAgeBinary();
    exec::RunResult r = exec::RunCommandStreams(age, args, io);
    if (r.error) throw Error("age encrypt: " + trimmedStderr(io) + ": " + *r.error);
}

// The exit status is known only when the run ends, so pieces of output may already have reached
// the caller when this throws. The caller must discard them on failure.
void decryptStream(const std::string& identityPath, exec::StreamIO& io) {
    checkIdentity(identityPath);
    std::string age = findAgeBinary();
    exec::RunResult r = exec::RunCommandStreams(age, {"-d", "-i", identityPath}, io);
    if (r.error) throw Error("age decrypt: " + trimmedStderr(io) + ": " + *r.error);
}

namespace {

// Feeds a buffer once and collects what comes back.
std::string runWhole(std::string_view input, const std::function<void(exec::StreamIO&)>& run) {
    std::string out;
    bool sent = false;
    exec::StreamIO io;
    // The first call hands over the whole buffer and later calls an empty view, which stands for
    // the end of input. An empty buffer therefore ends the input at once.
    io.input = [&]() -> std::string_view {
        if (sent) return {};
        sent = true;
        return input;
    };
    io.output = [&](std::string_view piece) { out.append(piece); };
    run(io);
    return out;
}

}  // namespace

std::string Encrypt(std::string_view plaintext, const std::vector<std::string>& recipients) {
    return runWhole(plaintext, [&](exec::StreamIO& io) { encryptStream(recipients, io); });
}

std::string Decrypt(std::string_view ciphertext, const std::string& identityPath) {
    return runWhole(ciphertext, [&](exec::StreamIO& io) { decryptStream(identityPath, io); });
}

std::string AgeVersion() {
    std::string age = findAgeBinary();
    exec::RunResult r = exec::RunCommand(age, {"--version"});
    if (r.error) throw Error("age version: " + *r.error);
    return text::trimSpace(r.output);
}

// The directory is made first because the lock file lies inside it. The lock is tied to the
// returned descriptor, so the caller keeps that for as long as the work lasts.
UniqueFd lockKeyDir(const std::string& dir) {
    makeKeyDir(dir);
    return fs::lockFile(keyPath(dir, ".lock"));
}

// The identity gets its final name as the last step, once its content is complete and synced, so a
// half-made key is not taken for cdn.key.
std::string GenerateCDNKey(const std::string& dir) {
    makeKeyDir(dir);
    std::string keygen = findAgeKeygenBinary();
    std::string finalPath = keyPath(dir, "cdn.key");
    // The temporary file lies in the same directory because a rename cannot cross file systems.
    // Six random bytes give a suffix of 12 hex digits, and O_EXCL below fails on a name already
    // taken instead of reusing that file.
    std::string tmpPath = keyPath(dir, ".cdn.key.tmp-" + crypto::hexEncode(crypto::randomBytes(6)));
    UniqueFd fd(::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) throw Error::wrap("create cdn key file", pathError("open", tmpPath, errno));
    // Unlinks the temporary identity on every throw below, so a failed run leaves no stray secret
    // key. An empty path disarms it.
    struct Remove {
        std::string path;
        ~Remove() {
            if (!path.empty()) ::unlink(path.c_str());
        }
    } remove{tmpPath};

    exec::StreamIO io;
    // Without an output option age-keygen prints the identity on standard output, which goes
    // straight into the 0600 file. The public key line arrives on standard error and is read from
    // io.errText.
    io.stdoutFd = fd.get();
    exec::RunResult r = exec::RunCommandStreams(keygen, {}, io);
    if (r.error) throw Error("age-keygen: " + io.errText + ": " + *r.error);
    // Synced before the rename, or a crash could leave the final name on a file whose content
    // never reached the disk.
    if (::fsync(fd.get()) != 0) throw Error::wrap("create cdn key file", pathError("fsync", tmpPath, errno));
    fd.reset();

    std::string pub = extractPublicKeyFromStderr(io.errText);
    // Falls back on the comment line that age-keygen writes into the identity file itself.
    if (pub.empty()) {
        pub = withContext("extract public key", [&] { return extractPublicKeyFromKeyFile(tmpPath); });
    }
    withContext("write cdn pub file", [&] { writePublicKey(keyPath(dir, "cdn.pub"), pub); });
    // Never over an identity that is already there: data encrypted to it
    // would become unreadable.
    if (::renameat2(AT_FDCWD, tmpPath.c_str(), AT_FDCWD, finalPath.c_str(), RENAME_NOREPLACE) != 0)
        throw Error::wrap("create cdn key file", pathError("rename", finalPath, errno));
    // After the rename the temporary name is gone, so the guard has nothing left to remove.
    remove.path.clear();
    return pub;
}

// The key is extracted before anything is written, so an identity without the comment line throws
// and leaves cdn.pub as it was.
std::string rebuildCDNPublicKey(const std::string& dir) {
    std::string pub = extractPublicKeyFromKeyFile(keyPath(dir, "cdn.key"));
    withContext("write cdn pub file", [&] { writePublicKey(keyPath(dir, "cdn.pub"), pub); });
    return pub;
}

std::string extractPublicKeyFromStderr(std::string_view textIn) {
    for (const auto& line : text::split(textIn, "\n")) {
        std::string t = text::trimSpace(line);
        // 11 is the length of "Public key:", so "Public key: age1abc" gives "age1abc". The match
        // is case-sensitive.
        if (text::startsWith(t, "Public key:")) return text::trimSpace(std::string_view(t).substr(11));
    }
    return "";
}

std::string extractPublicKeyFromKeyFile(const std::string& path) {
    std::string content = fs::readFileCapped(path, kMaxKeyFileBytes);
    for (const auto& line : text::split(content, "\n")) {
        std::string t = text::trimSpace(line);
        // 13 is the length of "# public key:", the lower-case form used inside the identity file.
        if (text::startsWith(t, "# public key:")) return text::trimSpace(std::string_view(t).substr(13));
    }
    throw Error("no public key comment found in key file");
}

// n counts bytes and leaves out the dots: "abcdef" with n = 4 gives "abcd...", 7 bytes long. A cut
// may fall inside a multi-byte character.
std::string truncate(std::string_view s, size_t n) {
    if (s.size() <= n) return std::string(s);
    return std::string(s.substr(0, n)) + "...";
}

// The key is checked before the directory is made, so a refused import changes nothing on disk.
// The test for a secret identity must stay ahead of the general one, whose message quotes the
// first 20 bytes.
void ImportUserKey(const std::string& path, const std::string& dir) {
    std::string content = withContext("read user key file", [&] { return fs::readFileCapped(path, kMaxKeyFileBytes); });
    std::string key = text::trimSpace(content);
    // A secret identity given by mistake is never echoed, not even its start.
    if (text::startsWith(key, "AGE-SECRET-KEY-"))
        throw Error("invalid AGE public key: must start with 'age1' (got a secret identity; import its public key)");
    if (!text::startsWith(key, "age1"))
        throw Error("invalid AGE public key: must start with 'age1' (got " + text::quote(truncate(key, 20)) + ")");
    makeKeyDir(dir);
    withContext("write user key", [&] { writePublicKey(keyPath(dir, "user.pub"), key); });
}

void SetMasterRecoveryKey(std::string_view keyText, const std::string& dir) {
    std::string key = text::trimSpace(keyText);
    // The message does not quote the text, so a secret pasted here by mistake is not shown.
    if (!text::startsWith(key, "age1"))
        throw Error("invalid AGE public key for master recovery: must start with 'age1'");
    makeKeyDir(dir);
    writePublicKey(keyPath(dir, "master-recovery.pub"), key);
}

// The strict counterpart of readOptionalKey: a missing or blank file throws here.
std::string readKeyFile(const std::string& path) {
    std::string content = withContext([&] { return "read key " + fs::baseName(path); }, [&] {
        return fs::readFileCapped(path, kMaxKeyFileBytes);
    });
    std::string t = text::trimSpace(content);
    if (t.empty()) throw Error("key file " + fs::baseName(path) + " is empty");
    return t;
}

std::string LoadCDNPublicKey(const std::string& dir) { return readKeyFile(keyPath(dir, "cdn.pub")); }
std::string LoadMasterRecoveryKey(const std::string& dir) {
    return readKeyFile(keyPath(dir, "master-recovery.pub"));
}
std::string LoadUserBYOKKey(const std::string& dir) { return readKeyFile(keyPath(dir, "user.pub")); }

// Looks at the identity, not at cdn.pub, so it is also true when the public file is lost, the
// state rebuildCDNPublicKey mends.
bool CDNKeyExists(const std::string& dir) { return fs::exists(keyPath(dir, "cdn.key")); }

// An optional key that exists but cannot be read throws, so data is not silently encrypted without
// the recovery key. Keys are not compared: one held in two files is listed twice.
std::vector<std::string> BuildRecipients(const std::string& dir) {
    std::vector<std::string> list;
    auto cdn = readOptionalKey(keyPath(dir, "cdn.pub"));
    if (!cdn) throw Error("CDN encryption key not initialized. Run: zaro security keys init");
    list.push_back(std::move(*cdn));
    // A key that is not there is not a recipient.
    for (const char* name : {"master-recovery.pub", "user.pub"}) {
        if (auto key = readOptionalKey(keyPath(dir, name))) list.push_back(std::move(*key));
    }
    return list;
}

std::vector<KeyInfo> ListKeys(const std::string& dir) {
    // presentFile decides whether the key counts as present and pubFile supplies the key shown.
    // They differ only for cdn: cdn.key without cdn.pub is listed as present with an empty key,
    // and cdn.pub alone as absent.
    struct Row {
        const char* name;
        const char* type;
        const char* presentFile;
        const char* pubFile;
    };
    static const Row kRows[] = {
        {"cdn", "identity", "cdn.key", "cdn.pub"},
        {"master-recovery", "recipient", "master-recovery.pub", "master-recovery.pub"},
        {"user-byok", "recipient", "user.pub", "user.pub"},
    };
    // Absent keys get a row too, so the result has one entry for each row of the table, in its
    // order.
    std::vector<KeyInfo> out;
    for (const Row& r : kRows) {
        KeyInfo k{r.name, r.type, "", keyPath(dir, r.presentFile), false};
        k.Present = fs::exists(k.Path);
        if (k.Present) {
            try {
                k.PublicKey = readKeyFile(keyPath(dir, r.pubFile));
            } catch (const std::exception&) {
                // An unreadable public key is shown as missing.
            }
        }
        out.push_back(std::move(k));
    }
    return out;
}

}  // namespace zaro::encryption
