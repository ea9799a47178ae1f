// Host code where Lua's C API wants a C function: a C closure that carries its host function in
// an upvalue, and the reader and writer of chunks, which carry their host callback in the data
// pointer of lua_load and lua_dump.
#include <exception>

#include "Platform.h"
#include "Scripting/LuaModded/HostFunctionTable.h"

namespace quelvane {

// The host-function value in the upvalue is put where the "__call" work expects it. A failure is
// raised here, after the host code has returned; a host function that yielded has set the
// thread's status.
int luabinding::callWrappedHostFunction(lua_State* state) {
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_insert(state, 1);
    const int results = hostmethod__call(state);
    if (results >= 0 || lua_status(state) == LUA_YIELD) return results;
    return lua_error(state);
}

namespace {

struct ChunkSource {
    const LuaStateRef::ChunkReader& reader;
    std::string piece;  // handed to Lua until the next call
    std::exception_ptr failure;
};

// A failing reader ends the chunk; the failure is raised once lua_load has returned.
const char* readChunkPiece(lua_State*, void* data, std::size_t* size) {
    auto* source = static_cast<ChunkSource*>(data);
    try {
        source->piece = source->reader();
    } catch (const std::exception&) {
        source->failure = std::current_exception();
        source->piece.clear();
    }
    *size = source->piece.size();
    return source->piece.data();
}

struct ChunkSink {
    const LuaStateRef::ChunkWriter& writer;
    std::exception_ptr failure;
};

int writeChunkPiece(lua_State*, const void* piece, std::size_t size, void* data) {
    auto* sink = static_cast<ChunkSink*>(data);
    try {
        sink->writer(std::string_view(static_cast<const char*>(piece), size));
        return 0;
    } catch (const std::exception&) {
        sink->failure = std::current_exception();
        return 1;
    }
}

}  // namespace

void LuaStateRef::wrapCFunction(RawHostFunction function) {
    reserve(2);
    pushRawHostFunction(std::move(function));
    lua_pushcclosure(state_, luabinding::callWrappedHostFunction, 1);
}

std::optional<LuaFailure> LuaStateRef::load(const ChunkReader& reader, std::string_view chunkName) {
    ChunkSource source{reader, {}, {}};
    const std::string name(chunkName);
    const int status = lua_load(state_, readChunkPiece, &source, name.c_str());
    if (source.failure) {
        pop(1);  // the chunk read so far, or its error
        std::rethrow_exception(source.failure);
    }
    if (status == 0) return std::nullopt;
    LuaFailure failure{status, luabinding::errorText(state_, -1), {}};
    pop(1);
    return failure;
}

void LuaStateRef::dump(const ChunkWriter& writer) {
    if (gettop() < 1 || !isfunction(-1) || iscfunction(-1))
        throw std::invalid_argument("no Lua function on top of the Lua stack to dump");
    ChunkSink sink{writer, {}};
    lua_dump(state_, writeChunkPiece, &sink);
    if (sink.failure) std::rethrow_exception(sink.failure);
}

std::optional<LuaFailure> LuaStateRef::loadfile(const std::string& path) { return load(readWholeFile(path), path); }

}  // namespace quelvane
