/*
 * Turns command-line options and an optional manifest into a registered workload with a root
 * filesystem and a prepared backend. workloadCreateRun merges and validates the settings, passes
 * them through the signature gate, saves the registry entry, and then has assembleRootfsFromImage
 * fill the tree. An image is looked up first as a manifest in the content store and then as a
 * directory, which is ingested so that both routes end in the same assembly step. The order
 * matters: checks that can refuse the request come before the first write, and the entry is saved
 * before later steps that read the registry again.
 */
#include "workload/create.h"

#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "base/tree.h"
#include "image/store.h"
#include "storage/davuror.h"
#include "workload/backend.h"
#include "workload/gate.h"
#include "workload/manifest.h"
#include "workload/paths.h"
#include "workload/registry.h"

namespace zaro::workload {

// An empty result covers both an unknown name and a store that cannot be searched;
// assembleRootfsFromImage then goes on to look for a directory.
std::string resolveImageToCASRef(const storage::CASStore& store, const std::string& image) {
    try {
        return storage::findManifestByName(store, image).value_or("");
    } catch (const std::exception&) {
        // A store that cannot be searched holds no ref: the image is looked for elsewhere.
        return "";
    }
}

namespace {

// Resolves links and relative parts to an absolute path; an empty string means that resolution
// failed, for instance because the path does not exist.
std::string realPath(const std::string& p) {
    char buf[PATH_MAX];
    if (!::realpath(p.c_str(), buf)) return "";
    return buf;
}

}  // namespace

// Tries the images directory first and a host directory second, so a name found in both places
// resolves to the images directory. An empty result means neither matched, which the caller turns
// into its "not found" error.
std::string resolveImageSourceDir(const std::string& image, bool hostDirAllowed) {
    bool reference = true;
    try {
        // The check reports by throwing, so the exception is turned into a flag: text that is no
        // valid reference may still be a host path.
        image::checkReference(image);
    } catch (const std::exception&) {
        reference = false;
    }
    if (reference) {
        // Beneath the images directory, also after every link is followed.
        std::string base = realPath(kImagesDir);
        std::string found = realPath(fs::join(kImagesDir, image));
        // Both sides are resolved before they are compared, so an entry of the images directory
        // that links to /etc resolves to /etc and is not accepted here. The images directory
        // itself is not an image either, hence found != base.
        if (!base.empty() && !found.empty() && found != base && fs::isBeneath(base, found) && fs::isDir(found))
            return found;
    }
    // A relative path is taken from the current directory of the process.
    if (hostDirAllowed && !image.empty() && fs::isDir(image)) return image;
    return "";
}

void assembleRootfsFromImage(const std::string& image, const std::string& target, bool hostDirAllowed,
                             std::ostream& out) {
    storage::CASStore store = storage::NewCASStore(kCASDir);
    storage::DavuRor dr = storage::NewDavuRor(store, kDavuRorDir);
    // The store is asked first, so a manifest of this name wins over a directory of the same name
    // and nothing is ingested again.
    std::string ref = resolveImageToCASRef(store, image);
    if (ref.empty()) {
        std::string dir = resolveImageSourceDir(image, hostDirAllowed);
        if (dir.empty()) {
            throw Error(fmt::format("image {} not found (checked CAS refs, /var/lib/zaro/images/, and filesystem)",
                                    text::quote(image)));
        }
        out << "  Image:   " << dir << "\n  Ingesting to CAS...\n";
        // A host path is no manifest name: the store then names the manifest
        // after the directory's base name.
        std::string name = image;
        try {
            storage::checkManifestName(name);
        } catch (const std::exception&) {
            name.clear();
        }
        storage::BuildResult br = withContext("CAS ingest failed", [&] { return store.BuildFromDir(dir, name); });
        out << fmt::format("  CAS:     {} stored, {} deduplicated ({})\n", br.Stored, br.Deduplicated,
                           time::formatElapsed(br.Duration));
        // LoadManifest takes a ref, not a path, so only the last component of the written
        // manifest's path is kept.
        ref = fs::baseName(br.ManifestPath);
    }
    out << "  Manifest: " << ref << "\n  Assembling rootfs via DavuRor...\n";
    storage::BlobManifest m = withContext("load CAS manifest", [&] { return store.LoadManifest(ref); });
    storage::AssemblyResult ar;
    // A tree this creation started goes again when it cannot be made whole.
    const bool existed = fs::lexists(target);
    try {
        // The guest writes its tree: a link to an object would carry its
        // writes into the store and into every tree of the same image.
        ar = dr.Assemble(m, target, storage::Placement::Copy);
        // Stays inside the try block so that an incomplete tree is cleaned up in the same way as
        // an assembly that threw.
        storage::requireComplete(ar);
    } catch (const std::exception& e) {
        // A target that was there before the call is left in place, since it may hold data this
        // creation did not put there.
        if (!existed) {
            try {
                fs::removeTree(target);
            } catch (const std::exception&) {
                // Best effort on a failed path: the original error is what the caller sees.
            }
        }
        throw Error::wrap("DavuRor assembly failed", e);
    }
    out << fmt::format("  Rootfs:   {} ({} files, {} dirs, {})\n", target, ar.FilesLinked, ar.DirsCreated,
                       time::formatElapsed(ar.Duration));
    for (const auto& w : ar.Errors) out << "  Warning:  " << w << "\n";
}

void workloadCreateRun(const CreateOptions& o, std::ostream& out) {
    WorkloadManifest m;
    if (!o.manifest.empty()) {
        m = withContext("failed to parse manifest", [&] { return ParseManifest(o.manifest); });
    }
    // Non-empty options replace the manifest's values before the signature gate runs. Name, mode,
    // domain and image are part of the signed payload, so a manifest signed with domain "a" and
    // run with domain "b" is verified as "b" and its signature no longer matches.
    if (!o.name.empty()) m.Workload.Name = o.name;
    if (!o.mode.empty()) m.Workload.Mode = o.mode;
    if (!o.domain.empty()) m.Workload.Domain = o.domain;
    if (!o.image.empty()) m.Workload.Image = o.image;
    // Filled in after the options and before validation, so the signature check, too, sees the
    // default mode rather than an empty one.
    if (m.Workload.Mode.empty()) m.Workload.Mode = kModeContainer;

    auto errs = ValidateManifest(m);
    if (!errs.empty()) {
        out << o.paint.red("✗") << " Manifest validation failed:\n";
        // The exception carries only the number of errors, so the list itself has to be written
        // out first.
        for (const auto& e : errs) out << "  • " << e << "\n";
        out.flush();
        throw Error(fmt::format("{} validation error(s)", errs.size()));
    }
    // Returns ahead of the signature gate and the root check, so a dry run needs neither a key nor
    // root, and registers nothing.
    if (o.dryRun) {
        PrintManifestDryRun(m, out, o.paint);
        return;
    }
    verifyBeforeRunWithKey(m, o.requireEnforced, o.enforcement, o.verifyKey, o.allowUnverified, o.paint);
    exec::RequireRoot();

    // These are references into m, which must stay unchanged and alive until the end of the
    // function.
    const std::string& name = m.Workload.Name;
    const std::string& mode = m.Workload.Mode;
    // Everything bound for a unit is checked before anything is written.
    WorkloadEntry fromManifest = ManifestToWorkloadEntry(m);
    checkName(name);
    checkMachineNameOf(name, MachineName(name, mode, 1));
    // The text is discarded here; the call is made because it throws on values that cannot go into
    // a unit. The backend step generates the text again when it writes the unit.
    if (mode == kModeHybridKVM) kvmUnitText(fromManifest);
    if (mode == kModeHybridNative) hybridUnitText(fromManifest, MachineName(name, mode, 1));

    out << "Creating workload: " << o.paint.bold(name) << " (mode: " << mode << ")\n";
    WorkloadStore store = loadWorkloadStore();
    store.registerWorkloadWithMode(name, mode, m.Workload.Domain);
    WorkloadEntry* entry = store.edit(name);
    out << "Machine:     " << entry->MachineName << "\n";
    entry->Kernel = fromManifest.Kernel;
    entry->Isolation = fromManifest.Isolation;
    entry->Resources = fromManifest.Resources;
    entry->CASRefs = fromManifest.CASRefs;
    entry->ManifestPath = o.manifest;
    // Saved before the tree and backend are built because ensureContainerBackend loads the store
    // itself to find the machine name; without the entry it would fall back to the workload's own
    // name.
    withContext("failed to save workload state", [&] { store.save(); });
    entry = store.edit(name);

    if (!m.Workload.Image.empty()) {
        std::string target = getWorkloadRootfsForMode(name, mode);
        try {
            // A host directory is taken only from --image, never from a manifest.
            assembleRootfsFromImage(m.Workload.Image, target, !o.image.empty(), out);
        } catch (const std::exception& e) {
            // Takes the registration back so that a failed assembly does not leave an entry
            // without its tree. The entry pointer must not be used after this, and the rethrow
            // below sees to that.
            store.remove(name);
            try {
                store.save();
            } catch (const std::exception&) {
                // Best effort on a failed path: the assembly error is what the caller sees.
            }
            throw Error::wrap("rootfs assembly failed", e);
        }
    }

    if (mode == kModeContainer) {
        out << "  Backend: Zaro (systemd-nspawn)\n";
        ensureContainerBackend(name);
    } else if (mode == kModeHybridKVM) {
        out << "  Backend: Zaro (KVM)\n";
        ensureHybridKVMBackend(*entry);
    } else if (mode == kModeHybridNative) {
        out << "  Backend: Hybrid (Landlock + cgroups v2)\n";
        // The backend step may assign a new machine name to the entry but does not save it.
        // Comparing with the old name shows whether the registry must be written again to agree
        // with the unit.
        std::string before = entry->MachineName;
        ensureHybridNativeBackend(*entry);
        if (entry->MachineName != before) store.save();
    } else {
        out << "  Backend: Zaro (QEMU user-mode)\n";
        out << o.paint.yellow("  Note: hybrid-emulated backend is experimental") << "\n";
    }
    out << "\nWorkload " << o.paint.bold(name) << " created (" << o.paint.green("stopped") << ").\n";
    out << "Start with: zaro workload start " << name << "\n";
}

}  // namespace zaro::workload
