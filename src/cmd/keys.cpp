// security keys: the host's age key pair and the two extra public keys
// every CDN blob is also encrypted to.
#include <fmt/format.h>

#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "cli/output.h"
#include "cmd/groups.h"
#include "encryption/age.h"

namespace zaro::cmd {
namespace {

namespace enc = encryption;

// A key cut to its first `head` bytes, "..." and its last `tail` bytes when
// longer than `max`.
std::string shortKey(const std::string& k, size_t max, size_t head, size_t tail) {
    // A limit of at least `tail` keeps the subtraction below from wrapping around, since a key
    // that gets past this line is longer than `max`. Both callers also keep head plus tail under
    // the limit, so the two pieces cannot overlap. With 50, 20, 10 a 62-character key becomes 20 +
    // 3 + 10 = 33 characters.
    if (k.size() <= max) return k;
    return k.substr(0, head) + "..." + k.substr(k.size() - tail);
}

// Makes the host's key pair once, and on later runs shows the public key instead. The lock is held
// in a local until the function returns, so the existence test and the generation happen under the
// same lock.
void keysInit(cli::Context&) {
    exec::RequireRoot();
    // One run at a time makes the key pair; a second waits and finds it.
    UniqueFd lock = enc::lockKeyDir();
    // This branch always ends in a return or an exception, so a host that already has a private
    // key never reaches GenerateCDNKey below.
    if (enc::CDNKeyExists()) {
        std::string pub;
        bool rebuilt = false;
        // Whatever stops the public key from loading leads to a rebuild from the private key. If
        // the rebuild fails too, its error leaves the command with both paths named, instead of
        // falling through to a new pair.
        try {
            pub = enc::LoadCDNPublicKey();
        } catch (const std::exception&) {
            // The identity stays: data encrypted to it would become unreadable.
            pub = withContext(
                fmt::format("{} exists but {} cannot be rebuilt from it", enc::kCDNKeyPath, enc::kCDNPubPath),
                [] { return enc::rebuildCDNPublicKey(); });
            // Reached only when the rebuild returned, because a failed one has already thrown. The
            // flag picks the message, so the user learns that a file was changed.
            rebuilt = true;
        }
        cli::print("{}\n\n", cli::Bold("⚡ CDN Encryption Keys"));
        if (rebuilt) {
            cli::print("  {} Public key file rebuilt from the private key. Public key:\n", cli::Green("✓"));
        } else {
            cli::print("  Keys already exist. Public key:\n");
        }
        cli::print("  {}\n\n", cli::Cyan(pub));
        cli::print("  {}\n", cli::Dim("To regenerate, remove /etc/zaro/encryption/cdn.key and re-run."));
        return;
    }
    // Asked only once a pair has to be made, and before the heading, so a host without the binary
    // gets just the error and its install hint.
    if (!enc::IsAgeAvailable()) throw Error("age binary not found. Install with: apt install age");
    cli::print("{}\n\n", cli::Bold("⚡ Generating CDN Encryption Keys"));
    // The heading is already on screen when this runs. A failure therefore appears under it, and
    // none of the success lines below are printed.
    std::string pub = withContext("key generation failed", [&] { return enc::GenerateCDNKey(); });
    cli::print("  {} CDN encryption key generated.\n\n", cli::Green("✓"));
    cli::print("  Public key:  {}\n", cli::Cyan(pub));
    cli::print("  Private key: {}\n", cli::Dim(enc::kCDNKeyPath));
    cli::print("  Public file: {}\n\n", cli::Dim(enc::kCDNPubPath));
    cli::print("  {}\n", cli::Yellow("⚠  Back up the private key! If lost, encrypted CDN blobs cannot be decrypted."));
    cli::print("  {}\n", cli::Dim("Consider also setting a master recovery key: zaro security keys set-recovery"));
}

// Reports from top to bottom and stops at the first thing that makes the rest pointless: no age
// binary, then no CDN key. Those gaps are printed lines followed by a normal return, not errors,
// so this is not a test for scripts.
void keysStatus(cli::Context&) {
    std::string rule;
    // The rule character takes three bytes in UTF-8, so it is appended as a string; the
    // std::string(count, char) constructor could not hold it. The result is 60 columns wide but
    // 180 bytes long.
    for (int i = 0; i < 60; i++) rule += "─";
    cli::print("{}\n{}\n\n", cli::Bold("⚡ Encryption Key Status"), rule);
    if (!enc::IsAgeAvailable()) {
        cli::print("  AGE binary:         {}\n", cli::Red("✗ not found — install with: apt install age"));
        return;
    }
    std::string version;
    try {
        version = enc::AgeVersion();
    } catch (const std::exception&) {
        // No usable age: the status shows it as missing.
    }
    cli::print("  AGE binary:         {} ({})\n\n", cli::Green("✓ installed"), version);
    for (const auto& k : enc::ListKeys()) {
        // The width applies to the plain name and its colon. The coloured status comes last, so
        // its escape codes cannot upset the padding.
        cli::print("  {:<20} {}\n", k.Name + ":", k.Present ? cli::Green("✓ configured") : cli::Red("✗ not configured"));
        // The empty label puts the key under the status column. A present key without public text
        // gets no second line.
        if (k.Present && !k.PublicKey.empty())
            cli::print("  {:<20} {}\n", "", cli::Dim(shortKey(k.PublicKey, 50, 20, 10)));
    }
    cli::print("\n");
    // A missing CDN key settles the question by itself, so the recipients are not built and the
    // user is pointed to the command that creates the key.
    if (!enc::CDNKeyExists()) {
        cli::print("  Encryption ready:   {} — run: {}\n", cli::Yellow("✗"), cli::Bold("zaro security keys init"));
        return;
    }
    try {
        // The count is the size of the list BuildRecipients returns, not a tally of the rows
        // printed above.
        auto r = enc::BuildRecipients();
        cli::print("  Encryption ready:   {} ({} recipient(s))\n", cli::Green("✓"), r.size());
    } catch (const std::exception&) {
        // No recipients: the status line says encryption is not ready.
    }
}

// Shows the same ListKeys entries as the status command, one table row each. It does not test for
// the age binary or build recipients itself.
void keysList(cli::Context&) {
    std::vector<cli::Row> rows;
    for (const auto& k : enc::ListKeys()) {
        // The limits are tighter than in the status view, to suit a table column: a 62-character
        // key becomes 20 + 3 + 8 = 31 characters. An empty key shows a dash, so the cell is not
        // blank.
        rows.push_back({k.Name, k.Type, k.Present ? cli::Green("configured") : cli::Red("missing"),
                        k.PublicKey.empty() ? "—" : shortKey(k.PublicKey, 40, 20, 8)});
    }
    cli::PrintTable({"NAME", "TYPE", "STATUS", "PUBLIC KEY"}, rows);
}

// Installs the user's public key from a file, then reads the installed key back to show it. The
// import comes before all output, so an exception from it leaves no success text behind.
void keysImport(cli::Context& ctx) {
    exec::RequireRoot();
    const std::string& path = ctx.args[0];
    // Checked here so that a mistyped path gives an error naming it, before the import starts.
    if (!fs::exists(path)) throw Error("public key file not found: " + path);
    enc::ImportUserKey(path);
    std::string key;
    // Reading the key back serves only the display. A failure here does not undo the import or
    // fail the command; the key stays empty and its line is left out.
    try {
        key = enc::LoadUserBYOKKey();
    } catch (const std::exception&) {
        // No readable key: the status shows none.
    }
    cli::print("{}\n\n", cli::Bold("⚡ BYOK Key Imported"));
    cli::print("  {}  User public key imported.\n", cli::Green("✓"));
    if (!key.empty()) cli::print("  Public key: {}\n", cli::Cyan(key));
    cli::print("\n  CDN blobs will now be encrypted to 3 recipients:\n");
    cli::print("    1. Your key (BYOK)\n    2. Platform CDN key\n    3. Master recovery key\n");
}

// Unlike the BYOK import, which passes on the path, this reads the file itself and passes on the
// content.
void keysSetRecovery(cli::Context& ctx) {
    exec::RequireRoot();
    const std::string& path = ctx.args[0];
    if (!fs::exists(path)) throw Error("public key file not found: " + path);
    // The size limit bounds the read, whatever file the user names on the command line.
    std::string content = fs::readFileCapped(path, enc::kMaxKeyFileBytes);
    // Runs before the first line of output, so an exception here means that nothing claims the key
    // was set.
    enc::SetMasterRecoveryKey(content);
    cli::print("{}\n\n", cli::Bold("⚡ Master Recovery Key Set"));
    cli::print("  {}  Master recovery public key installed.\n", cli::Green("✓"));
    cli::print("  File: {}\n\n", cli::Dim(enc::kMasterRecoveryPubPath));
    cli::print("  {}\n", cli::Yellow("⚠  Keep the private key OFFLINE. Store in HSM or secure backup."));
}

}  // namespace

// Hangs the commands under the shared security group. They declare no flags, so plain functions
// serve as handlers and take what they need from the context.
void addKeysCommands(cli::Command& root) {
    auto& keys = securityGroup(root).add({
        .use = "keys",
        .shortText = "Manage encryption keys",
        .longText = "Manage AGE encryption keys for CDN blob encryption and BYOK.\n\n"
                    "Zaro uses AGE (x25519 + ChaCha20-Poly1305) to encrypt all blobs before\n"
                    "uploading to the CDN. This ensures zero-knowledge storage — the CDN\n"
                    "operator cannot read blob contents.",
    });
    // The promise not to overwrite rests on the existing-key branch of keysInit. It covers the
    // private key; the public file may still be rebuilt from it.
    keys.add({
        .use = "init",
        .shortText = "Generate CDN encryption keypair",
        .longText = "Generate a new AGE keypair for CDN blob encryption. This key is\n"
                    "used to encrypt blobs before upload and decrypt them on download.\n\n"
                    "The private key is stored at /etc/zaro/encryption/cdn.key\n"
                    "The public key is stored at /etc/zaro/encryption/cdn.pub\n\n"
                    "This command is idempotent — it will not overwrite existing keys.",
        .example = "  sudo zaro security keys init",
        .run = keysInit,
    });
    keys.add({.use = "status",
              .shortText = "Show encryption key status",
              .example = "  zaro security keys status",
              .run = keysStatus});
    keys.add({.use = "list",
              .shortText = "List all configured encryption keys",
              .example = "  zaro security keys list",
              .run = keysList});
    // The argument rule belongs with the handler: keysImport reads args[0] without a check, so
    // loosening exactArgs(1) would need a test there. The same holds for set-recovery and
    // keysSetRecovery.
    keys.add({
        .use = "import <public-key-file>",
        .shortText = "Import user BYOK public key",
        .longText = "Import your own AGE public key for Bring Your Own Key (BYOK) encryption.\n"
                    "When a BYOK key is configured, all CDN blobs are encrypted to three\n"
                    "recipients: your key + platform key + master recovery key.\n\n"
                    "This ensures you can always decrypt your own data independently.",
        .example = "  # Generate your own AGE key\n  age-keygen -o my-key.txt\n  \n  # Extract the public key\n"
                   "  grep \"public key:\" my-key.txt | awk '{print $4}' > my-key.pub\n  \n"
                   "  # Import into Zaro\n  sudo zaro security keys import my-key.pub",
        .args = cli::exactArgs(1),
        .run = keysImport,
    });
    keys.add({
        .use = "set-recovery <public-key-file>",
        .shortText = "Set master recovery public key",
        .longText = "Set the platform master recovery public key. This key is used as\n"
                    "an additional recipient for all encrypted blobs, ensuring data can\n"
                    "be recovered even if the node's CDN key is lost.\n\n"
                    "The private key for this should be stored offline or in an HSM.",
        .example = "  sudo zaro security keys set-recovery master-recovery.pub",
        .args = cli::exactArgs(1),
        .run = keysSetRecovery,
    });
}

}  // namespace zaro::cmd
