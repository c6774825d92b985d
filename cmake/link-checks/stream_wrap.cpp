// Linked as zaro is, with ios_base::Init and the eight streams wrapped: it
// must link, start, write and end, and leave std::cout unbuilt (else the
// toolchain builds the streams in a way the wrap does not reach, and the
// wrap gives nothing). Prints "unmade" or "made".
#include <unistd.h>

#ifdef ZARO_CHECK_YAMLCPP
#include <yaml-cpp/yaml.h>
#endif

extern "C" {
void __wrap__ZNSt8ios_base4InitC1Ev(void*) {}
void __wrap__ZNSt8ios_base4InitD1Ev(void*) {}
// std::cout itself (the link resolves __real_ names to the wrapped symbol):
// its first word is its vtable pointer once built, zero before.
extern void* __real__ZSt4cout;
}

int streamUserLinked();

int main() {
    int linked = streamUserLinked();
#ifdef ZARO_CHECK_YAMLCPP
    // The archive's objects that include <iostream> (the emitter's) come in.
    YAML::Emitter out;
    out << YAML::BeginMap << YAML::Key << "a" << YAML::Value << 1 << YAML::EndMap;
    linked += out.good() ? 1 : 0;
#endif
    static const char made[] = "made\n";
    static const char unmade[] = "unmade\n";
    bool built = __real__ZSt4cout != nullptr;
    ssize_t n = built ? write(1, made, sizeof made - 1) : write(1, unmade, sizeof unmade - 1);
    return n > 0 && linked > 0 ? 0 : 1;
}
