#pragma once
// Named persistent volumes under /var/lib/zaro/volumes: plain directories, or
// ext4 images on loop devices mounted at the volume's directory, with a JSON
// record beside each. Attachments are bind mounts into container trees,
// made through descriptors opened inside the tree so a link the container
// placed cannot send them onto the host.
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/terminal.h"
#include "base/time.h"
#include "base/value.h"

namespace zaro::volume {

inline constexpr const char* kVolumesDir = "/var/lib/zaro/volumes";
// Step files of changes in progress, "<name>.resize" and "<name>.create"
// (a create or a snapshot, locked by the command making it); apart from the
// volumes, whose names they would otherwise shadow.
inline constexpr const char* kStepsDir = "/var/lib/zaro/volume-steps";

struct VolumeAttach {
    std::string Target;
    std::string MountPath;
};

struct VolumeMeta {
    std::string Name;
    std::string Size;
    time::Time Created;
    bool FileBacked = false;
    std::string Mountpoint;
    std::vector<VolumeAttach> Attachments;
};

// One path element: refuses "", ".", "..", anything with "/" or a control character.
void checkName(const std::string& what, const std::string& name);
// The name of a volume to be made: a volume name that does not begin with
// "." (hidden names are where creates and snapshots are staged).
void checkNewName(const std::string& what, const std::string& name);

std::string volumeDir(const std::string& name);
std::string volumeImgPath(const std::string& name);
std::string volumeMetaPath(const std::string& name);

// The record's JSON text (two-space indent, trailing newline).
std::string encodeMeta(const VolumeMeta& m);
VolumeMeta decodeMeta(const std::string& text);
VolumeMeta readVolumeMeta(const std::string& name);
void writeVolumeMeta(const VolumeMeta& m);

// A lock over the volume records, held across processes from read to write.
class MetaLock {
public:
    MetaLock();
    // Handed to the programs a change runs (exec's heldFd): the next command
    // waits until they are gone, also when this one was killed first.
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

// The records lock, taken once nothing is left half-done on `name`: a
// resize, create or snapshot that a killed command left is finished (its
// record was written) or undone first, and one still running in another
// command is waited for. Without `finishResize` an interrupted resize is
// left as it is (a delete discards it).
MetaLock settledLock(const std::string& name, std::ostream& out, bool finishResize = true);

// `mountpoint -q <path>` succeeds.
bool isMounted(const std::string& path);

// The commands' work; progress lines go to `out`.
void createVolume(const std::string& name, const std::string& size, std::ostream& out);
struct ListRow {
    std::string name, size, created, mountpoint;
};
// Rows of `volume list`: records first, then directories without one (not
// the hidden ones, where changes are staged); empty when none.
std::vector<ListRow> listVolumes();
// How inspect colours a word: the command layer's colour helpers.
using Paint = std::function<terminal::Styled(const terminal::Styled&)>;
void inspectVolume(const std::string& name, std::ostream& out, const Paint& bold, const Paint& green, const Paint& yellow);
void attachVolume(const std::string& name, const std::string& target, const std::string& mountPath, std::ostream& out);
// Returns false when some bind mount could not be removed (its record stays).
bool detachVolume(const std::string& name, std::ostream& out);
void resizeVolume(const std::string& name, const std::string& size, std::ostream& out);
void snapshotVolume(const std::string& name, const std::string& snapName, std::ostream& out);
void backupVolume(const std::string& name, std::ostream& out);
void deleteVolume(const std::string& name, std::ostream& out);

}  // namespace zaro::volume
