
/*
 * Reports on the QEMU profiles kept in the CAS and tries them out. Each handler starts from a
 * qemu::Profile: list and status walk all of them, while resolve and test take one name and reject
 * an unknown one before doing anything else. A profile is found through its CAS ref, and
 * qemu::Resolve turns it into the binary, firmware and library paths that the handlers print or
 * run. Status is the one that does not call Resolve; it reads the manifest and looks at the
 * directory instead.
 */
#include <fmt/format.h>

#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/text.h"
#include "cli/output.h"
#include "cmd/groups.h"
#include "qemu/paths.h"
#include "qemu/qemu.h"

namespace zaro::cmd {

namespace {

// The architecture that list, resolve and test hand to qemu::Resolve, kept in one place so they
// ask for the same one.
constexpr const char* kArch = "x86_64";

cli::Styled boolLabel(bool b) { return b ? cli::Green("yes") : cli::Red("no"); }

cli::Styled profileTypeLabel(const qemu::Profile& p) {
    return p.NeedsTCG() ? cli::Yellow("TCG (software emulation)") : cli::Cyan("KVM (hardware virtualization)");
}

// Gives the ref's file name without its directory and ".json": "refs/kvm-linux.json" becomes
// "kvm-linux". Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole string is
// kept.
std::string refName(const std::string& refPath) {
    std::string base = refPath.substr(refPath.rfind('/') + 1);
    if (text::endsWith(base, ".json")) base.resize(base.size() - 5);
    return base;
}

void qemuList(cli::Context&) {
    cli::out() << cli::Bold("QEMU Profiles for Zaro Hybrid Platform") << "\n\n";
    std::vector<cli::Row> rows;
    for (const qemu::Profile& p : qemu::AllProfiles()) {
        std::string ref = qemu::FindCASRef(p.name());
        // The row starts at the lowest state and is raised step by step: "not ingested" without a
        // ref, "available" once a ref is found, "ready" when the profile also resolves and its
        // binary exists.
        cli::Row row{p.name(), p.NeedsTCG() ? "TCG" : "KVM", "-", cli::Red("not ingested")};
        if (!ref.empty()) {
            row[2] = refName(ref);
            row[3] = cli::Green("available");
            try {
                // The same call that the resolve command makes. If it throws, row[3] has already
                // been set to "available", so the row is still complete and the loop goes on to
                // the next profile.
                auto r = qemu::Resolve(p, kArch);
                if (fs::exists(r.BinaryPath)) row[3] = cli::Green("ready");
            } catch (const std::exception&) {
                // The list shows what is there; a profile that does not assemble stays "available".
            }
        }
        rows.push_back(std::move(row));
    }
    // Flushed so the title cannot come out after the table, even if PrintTable does not write
    // through this buffer.
    cli::out() << std::flush;
    cli::PrintTable({"PROFILE", "TYPE", "CAS REF", "STATUS"}, rows);
    cli::out() << "\nKVM available: " << boolLabel(qemu::KVMAvailable()) << "\n";
}

// Describes each profile in turn. A missing ref or an unreadable manifest ends only that profile's
// block, and the remaining profiles are still shown.
void qemuStatus(cli::Context&) {
    cli::out() << cli::Bold("=== QEMU Profile Status ===") << "\n\n";
    for (const qemu::Profile& p : qemu::AllProfiles()) {
        cli::out() << cli::Bold(p.name()) << "  " << profileTypeLabel(p) << "\n";
        std::string ref = qemu::FindCASRef(p.name());
        if (ref.empty()) {
            cli::out() << "  CAS:     " << cli::Red("not ingested") << "\n\n";
            continue;
        }
        // Declared outside the try so that the lines after it can use it; they are reached only
        // when loading succeeded.
        qemu::ProfileManifest m;
        try {
            m = qemu::LoadManifest(ref);
        } catch (const std::exception& e) {
            cli::out() << "  CAS:     " << cli::Yellow("corrupt") << " (error: " << e.what() << ")\n\n";
            continue;
        }
        auto counts = m.CountFiles();
        std::string dir = qemu::profileDir(p);
        // Here the ref keeps its ".json" ending, unlike in the list, where refName cuts it off.
        // The "(assembled)" label says only that the profile directory exists; its contents are
        // not compared with the manifest.
        cli::out() << "  CAS ref: " << ref.substr(ref.rfind('/') + 1) << "\n"
                  << "  Created: " << m.createdAt << "\n"
                  << fmt::format("  Objects: {} total ({} binaries, {} libraries, {} firmware)\n", m.objects.size(),
                                 counts.binaries, counts.libraries, counts.firmware)
                  << "  Path:    " << dir << " "
                  << (fs::isDir(dir) ? cli::Green("(assembled)") : cli::Yellow("(not assembled)")) << "\n\n";
    }
    cli::out() << "KVM:       " << boolLabel(qemu::KVMAvailable()) << "\n"
              << "Profiles:  " << qemu::kProfilesDir << "\n"
              << "CAS refs:  " << qemu::kCASRefsDir << "\n";
}

void qemuResolve(cli::Context& ctx) {
    qemu::Profile p(ctx.args[0]);
    // Checked before Resolve, so a mistyped name gets an error that lists the valid profiles.
    if (!p.IsValid())
        throw Error(fmt::format("unknown profile {} (valid: {})", text::quote(p.name()), qemu::profileNames()));
    // Flushed so the user sees which profile is being worked on while Resolve runs.
    cli::out() << "Resolving QEMU profile: " << cli::Bold(p.name()) << "\n" << std::flush;
    auto r = qemu::Resolve(p, kArch);
    cli::out() << "  Binary:   " << r.BinaryPath << "\n"
              << "  Firmware: " << r.FirmwareDir << "\n"
              << "  Libs:     " << r.LibDir << "\n"
              << "  Accel:    " << p.AccelFlag() << "\n"
              << cli::Green("Profile ready.") << "\n";
}

// Runs the profile's binary twice, with --version and with -accel help, and no guest is started.
// The order matters: Resolve supplies the paths, verifyProfile compares the profile with the
// store, and only then is the binary run.
void qemuTest(cli::Context& ctx) {
    qemu::Profile p(ctx.args[0]);
    if (!p.IsValid()) throw Error(fmt::format("unknown profile {}", text::quote(p.name())));
    auto r = qemu::Resolve(p, kArch);
    // Nothing from the profile directory runs unless it still matches the store.
    qemu::verifyProfile(p);
    cli::out() << "Testing QEMU profile: " << cli::Bold(p.name()) << "\n\n" << std::flush;

    // Needed only for the error message below; runBinary is given r itself. Having the environment
    // in the message helps when the binary cannot start, for instance because a library is not
    // found.
    auto env = r.EnvVars();
    std::string envText = text::join(env, " ");
    auto version = qemu::runBinary(r, {"--version"});
    if (version.error) throw Error(fmt::format("QEMU --version failed: {}\n  env: {}", *version.error, envText));
    cli::out() << "  " << cli::Green("✓") << " " << text::trimSpace(version.output) << "\n";

    auto accel = qemu::runBinary(r, {"-accel", "help"});
    if (accel.error) throw Error(fmt::format("QEMU -accel help failed: {}", exec::RunFailure(accel)));
    // Empty output is not a failure: the line is left out and the test still passes.
    if (!accel.output.empty()) cli::out() << "  Accelerators: " << text::trimSpace(accel.output) << "\n";
    // Reached only when both runs succeeded, since each failure above throws.
    cli::out() << "\n" << cli::Green("Profile test passed.") << "\n";
}

}  // namespace

void addQemuCommands(cli::Command& root) {
    auto& group = root.add({
        .use = "qemu",
        .shortText = "Manage QEMU profiles for VM and emulation workloads",
        .longText = "Manage purpose-built QEMU compilations stored in Cairn CAS.\n"
                    "\n"
                    "Each profile contains only the QEMU binary, shared libraries, and firmware\n"
                    "needed for a specific use case, maximizing CAS deduplication.\n"
                    "\n"
                    "Profiles:\n"
                    "  kvm-linux        Headless Linux KVM guests (virtio-only, no TCG)\n"
                    "  kvm-uefi         Windows/UEFI KVM guests (VNC, USB, TPM, OVMF)\n"
                    "  emulate-x86      x86 TCG emulation (legacy OS, SCADA, nested)\n"
                    "  emulate-foreign   Foreign arch TCG (ARM, RISC-V, MIPS, PPC)",
        .example = "  zaro qemu list                    List available QEMU profiles\n"
                   "  zaro qemu status                  Show profile status and CAS refs\n"
                   "  zaro qemu resolve kvm-linux       Assemble a profile from CAS\n"
                   "  zaro qemu test emulate-x86        Run a smoke test on a profile",
    });
    // The handlers are plugged in directly. Those that read ctx.args[0] are registered with
    // exactArgs(1), which guarantees that the argument is there; a new handler that reads
    // arguments needs the same.
    group.add({.use = "list", .aliases = {"ls"}, .shortText = "List available QEMU profiles", .run = qemuList});
    group.add({.use = "status", .shortText = "Show detailed QEMU profile status", .run = qemuStatus});
    group.add({.use = "resolve <profile>",
               .shortText = "Assemble a QEMU profile from CAS",
               .example = "  zaro qemu resolve kvm-linux\n  zaro qemu resolve emulate-x86",
               .args = cli::exactArgs(1),
               .run = qemuResolve});
    group.add({.use = "test <profile>",
               .shortText = "Run a smoke test on a QEMU profile",
               .longText = "Verify a QEMU profile works by running --version and optionally\n"
                           "booting a minimal test payload.",
               .example = "  zaro qemu test emulate-x86\n  zaro qemu test kvm-linux",
               .args = cli::exactArgs(1),
               .run = qemuTest});
}

}  // namespace zaro::cmd
