// libm on first use: the static libpng's png.o calls pow (gamma tables), floor, frexp and modf
// (fixed-point and decimal conversions), none of which pnghost's writer reaches. The link routes
// them here (--wrap), so that pnghost does not name libm and no process pays for loading it
// until one of them runs.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

template <typename Fn>
Fn LibmFunction(const char* name) {
    void* libm = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
    void* fn = libm != nullptr ? dlsym(libm, name) : nullptr;
    if (fn == nullptr) {
        const char* why = dlerror();
        std::fprintf(stderr, "pnghost: cannot load %s from libm.so.6: %s\n", name,
                     why != nullptr ? why : "not found");
        std::abort();
    }
    return reinterpret_cast<Fn>(fn);
}

}  // namespace

extern "C" double __wrap_pow(double x, double y) {
    static const auto real = LibmFunction<double (*)(double, double)>("pow");
    return real(x, y);
}

extern "C" double __wrap_floor(double x) {
    static const auto real = LibmFunction<double (*)(double)>("floor");
    return real(x);
}

extern "C" double __wrap_frexp(double x, int* exponent) {
    static const auto real = LibmFunction<double (*)(double, int*)>("frexp");
    return real(x, exponent);
}

extern "C" double __wrap_modf(double x, double* whole) {
    static const auto real = LibmFunction<double (*)(double, double*)>("modf");
    return real(x, whole);
}
