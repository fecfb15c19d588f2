/*
 * Opens libcurl at run time and fills a table of function pointers through which requests call it.
 * curl_library keeps the outcome of load, so later callers get the same table or the same error
 * text.
 */
#include "tavrin/protocol/curl_loader.hpp"

#include <dlfcn.h>

namespace tavrin::api_client {
namespace {

using GlobalInit = CURLcode (*)(long);

// Resolves `name` into `entry`; false when the library lacks it.
template <class Function>
bool resolve(void* handle, const char* name, Function& entry) {
    entry = reinterpret_cast<Function>(dlsym(handle, name));
    return entry != nullptr;
}

Expected<CurlLibrary, std::string> load() {
    // The library stays loaded for the life of the process: handles and its global state
    // outlive any one request.
    void* handle = dlopen(TAVRIN_CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror may return null, from which a std::string must not be built.
        const char* reason = dlerror();
        return Unexpected(std::string("cannot load ") + TAVRIN_CURL_LIBRARY + ": " +
                          (reason ? reason : "unknown error"));
    }
    CurlLibrary library{};
    GlobalInit global_init = nullptr;
    // The chain stops at the first missing symbol. global_init stays out of the table because it
    // is called only here.
    const bool complete = resolve(handle, "curl_global_init", global_init) &&
                          resolve(handle, "curl_easy_init", library.easy_init) &&
                          resolve(handle, "curl_easy_cleanup", library.easy_cleanup) &&
                          resolve(handle, "curl_easy_setopt", library.easy_setopt) &&
                          resolve(handle, "curl_easy_perform", library.easy_perform) &&
                          resolve(handle, "curl_easy_strerror", library.easy_strerror) &&
                          resolve(handle, "curl_easy_getinfo", library.easy_getinfo) &&
                          resolve(handle, "curl_slist_append", library.slist_append) &&
                          resolve(handle, "curl_slist_free_all", library.slist_free_all);
    if (!complete) return Unexpected(std::string(TAVRIN_CURL_LIBRARY) + " lacks an entry point");
    // Runs before the table is handed out, so no easy handle can be created ahead of the global
    // set-up.
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return Unexpected(std::string(TAVRIN_CURL_LIBRARY) + " failed to initialise");
    return library;
}

}  // namespace

Expected<const CurlLibrary*, std::string> curl_library() {
    // The static is initialised once even when several threads arrive together. A failure is kept
    // too, so load is not tried again. The returned pointer refers to this static, and callers
    // must not free it.
    static const Expected<CurlLibrary, std::string> loaded = load();
    if (!loaded) return Unexpected(loaded.error());
    return &*loaded;
}

}  // namespace tavrin::api_client
