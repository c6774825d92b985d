#pragma once
// Names that become directory names, unit instances and machine names.
#include <cstdint>
#include <string>

namespace zaro::validate {

// Throws zaro::Error saying why `name` cannot name a container or workload.
void WorkloadName(const std::string& name);
// Whether WorkloadName takes `name`.
bool isWorkloadName(const std::string& name);

// Throws zaro::Error unless systemd-nspawn takes `name` as a machine name:
// a host name of letters, digits and hyphens in labels joined by single dots,
// no label beginning or ending with a hyphen, at most 64 bytes.
void checkMachineName(const std::string& name);

// Throws zaro::Error ("invalid <what> ...") unless `name` is one path
// element: not "", "." or "..", no "/", no control characters.
void pathElement(const std::string& what, const std::string& name);

// Throws zaro::Error ("invalid <what> ...") unless `name` can name a volume:
// one path element without control characters, not ending in ".img" or
// ".json", which name a volume's image and record beside its directory.
void volumeName(const std::string& what, const std::string& name);
// Throws zaro::Error ("invalid <what> ...: ...") unless `name` reads the same
// to a shell and to every host program it is handed to: ASCII letters,
// digits, "_", "-" and ".", not beginning with "-" (an option) or "." (a
// hidden or staged entry). For names a command is about to make.
void plainWord(const std::string& what, const std::string& name);
// The path of an HTTP check: it follows "host:port" in the check's URL, so
// it must begin with "/" ("@x" there would turn the address into a login and
// send the check elsewhere) and hold no blank or control character.
void checkHTTPPath(const std::string& path);
// A TCP port: 1 to 65535.
void checkPort(int64_t port);

}  // namespace zaro::validate
