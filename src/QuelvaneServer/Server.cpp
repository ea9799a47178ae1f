// The server's start and its threads: the page and chat workers, the session sweeper, the accept
// loop with its bound on open connections, and runproxyserver, which sets them all up.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "Limits.h"
#include "Logging.h"
#include "Platform.h"
#include "QuelvaneServer/Connections.h"
#include "Threads.h"

namespace quelvane {

namespace {

// Makes a failure part of the reply: the caller gets either the response or the exception as a
// value, so a throwing handler does not end its worker's loop.
Reply runHandler(const std::function<Response()>& handler) {
    try {
        return handler();
    } catch (const std::exception&) {
        // Keeps the exception with its real type; a copy made from the `std::exception` reference
        // would be cut down to the base class.
        return std::current_exception();
    }
}

void pageworker(const std::shared_ptr<JobQueue>& queue, const RequestHandler& handler, const RefType& startup) {
    nameThisThread("page worker");
    for (;;) {
        RequestJob job = queue->pop();
        job.reply->put(runHandler([&] {
            const std::string shown = uriForLog(job.uri).toString();
            log_file_retrieval(startup, "proxy:", job.uri, job.params);
            logtime_url(startup, "request", job.uri);
            return logtime_interval(startup, "** total to create response: " + shown,
                                    [&] { return handler(job.uri, job.params, job.context); });
        }));
    }
}

// With a queue and a thread of its own, a chat job need not wait for a page that is still being
// made.
void chatworker(const std::shared_ptr<JobQueue>& queue, const RequestHandler& handler) {
    nameThisThread("chat worker");
    for (;;) {
        RequestJob job = queue->pop();
        job.reply->put(runHandler([&] { return handler(job.uri, job.params, job.context); }));
    }
}

// Drops unused session entries also while no request comes to do it.
[[noreturn]] void sessionSweeper(const std::shared_ptr<SessionTable>& table) {
    nameThisThread("session sweeper");
    for (;;) {
        std::this_thread::sleep_for(std::clamp<std::chrono::milliseconds>(
            timeLimits.sessionIdle.load() / 10, std::chrono::milliseconds(10), std::chrono::seconds(60)));
        try {
            table->dropIdle();
        } catch (const std::exception& e) {
            printLine("session sweeper error: " + std::string(e.what()));
        }
    }
}

void dataloader(const std::function<void()>& dataUpdate, const std::shared_ptr<Cell<bool>>& loaded) {
    nameThisThread("data loader");
    try {
        dataUpdate();
    } catch (const std::exception& e) {
        // Leave the loading state all the same: answering 503 for ever helps nobody.
        printLine("game data update failed: " + std::string(e.what()));
    }
    // Set before `platformLoadData`, so connections are already served normally while that call
    // runs.
    loaded->set(true);
    platformLoadData();
}

void connectionThread(Socket socket, const ServerContext& server) {
    Connection stream(std::move(socket), "???");
    try {
        if (!server.dataFilesLoaded->get()) {
            BrowserRequest received = receiveBrowserRequest(stream, *server.bodyRoom);
            if (received.leftUnread) discardRequestBody(stream, *received.leftUnread);
            const auto* request = std::get_if<Request>(&received.request);
            sendresponse(stream, request ? answerFor(request->method, makeLoadingResponse()) : makeLoadingResponse());
            closeStream(stream);
            return;
        }
        handleconnection(stream, server);
    } catch (const std::system_error& e) {
        printLine("proxyError IO: " + std::string(e.what()));
    } catch (const IoUserError& e) {
        printLine("proxyError IO: " + std::string(e.what()));
    } catch (const std::exception& e) {
        printLine("proxyError Some: " + std::string(e.what()));
    }
    server.sessionTable->released();
}

Socket listeningSocket(uint16_t port) {
    std::string address = lookupEnvVar("QUELVANE_LISTEN").value_or("127.0.0.1");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
        throw std::runtime_error("QUELVANE_LISTEN is not an IPv4 address: " + printValue(address));
    Socket socket = newtcpsocket();
    int one = 1;
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        raiseErrno("setsockopt SO_REUSEADDR");
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        raiseErrno("bind " + address + ":" + std::to_string(port));
    // Connections beyond those served at once wait here: a burst of a thousand is queued, not
    // refused (the system takes at most net.core.somaxconn).
    if (::listen(socket.fd(), 4096) != 0) raiseErrno("listen");
    return socket;
}

// Running out of descriptors or memory, or a connection that went away before it was accepted,
// passes; the loop waits a moment and goes on.
bool isTransientAcceptError(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM || error == ECONNABORTED ||
           error == EINTR;
}

// A burst of connections can leave the system without a thread to give for a moment: the
// connection waits (its socket held here) and the start is tried again, instead of the failure
// ending the accept loop and the program. The connection's place among those open goes with it.
void startConnectionThread(Socket socket, Budget::Claim place, const ServerContext& server) {
    auto held = std::make_shared<std::pair<Socket, Budget::Claim>>(std::move(socket), std::move(place));
    for (;;) {
        try {
            startTask([held, server] {
                const Budget::Claim open = std::move(held->second);
                connectionThread(std::move(held->first), server);
            });
            return;
        } catch (const std::system_error& e) {
            printLine("cannot start a connection thread, trying again: " + std::string(e.what()));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

// A connection is accepted only while fewer than 256 are open; the others wait in the listen
// queue, where their time limits have not started.
[[noreturn]] void acceptLoop(const Socket& listening, const ServerContext& server) {
    Budget places(maxOpenConnections);
    for (;;) {
        Budget::Claim place = *places.claim(1);
        int fd = ::accept(listening.fd(), nullptr, nullptr);
        if (fd < 0) {
            int error = errno;
            if (!isTransientAcceptError(error)) throw std::system_error(error, std::generic_category(), "accept");
            printLine("accept failed, going on: " + errnoText(error));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        startConnectionThread(Socket(fd), std::move(place), server);
    }
}

}  // namespace

void runproxyserver(const RequestHandler& pageHandler, const RequestHandler& chatHandler,
                    const std::function<uint16_t()>& port, const std::function<void()>& dataUpdate) {
    ServerContext server;
    server.logQueue = std::make_shared<LogQueue>();
    std::thread(writelog, server.logQueue).detach();

    server.emptyListCell = std::make_shared<BlockingCell<std::vector<std::string>>>(std::vector<std::string>{});
    RefType startup;
    startup.logQueue = server.logQueue;
    startup.emptyListCell = server.emptyListCell;
    log_debug_msg(startup, "runproxyserver");

    Socket listening = listeningSocket(port());

    server.pageQueue = std::make_shared<JobQueue>();
    std::thread(pageworker, server.pageQueue, pageHandler, startup).detach();
    server.chatQueue = std::make_shared<JobQueue>();
    std::thread(chatworker, server.chatQueue, chatHandler).detach();

    server.sessionTable = std::make_shared<SessionTable>();
    std::thread(sessionSweeper, server.sessionTable).detach();
    server.sessions = openSessionsDatabase();
    server.databases = std::make_shared<DatabaseCaches>();
    // What a crash left of the whole-file writes, before anything writes there again.
    for (const std::string& directory :
         {getDirectory("state"), getDirectory("detailed log"), std::string("cache/data/")})
        removeTemporaryFiles(directory);

    server.bodyRoom = std::make_shared<Budget>(maxHeldBodies);
    server.dataFilesLoaded = std::make_shared<Cell<bool>>(false);
    std::thread(dataloader, dataUpdate, server.dataFilesLoaded).detach();

    acceptLoop(listening, server);
}

}  // namespace quelvane
