/*
 * Answers every NUL-terminated request on a loopback port with the same fixed reply, whatever the
 * request says. One thread accepts connections and hands each to a detached thread, which reads up
 * to the NUL, replies and closes. A count of the connections being served lets the destructor wait
 * for those threads, which use the server object until they end.
 */
#include "ReferenceServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <pthread.h>
#include <stdexcept>

namespace bench {

ReferenceServer::ReferenceServer(std::string reply) : reply_(std::move(reply) + std::string(1, '\0'))
{
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listenFd_, 15) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("reference server: cannot listen");
    port_ = ntohs(address.sin_port);
    acceptThread_ = std::thread([this] { Accept(); });
}

ReferenceServer::~ReferenceServer()
{
    stopping_ = true;
    // Wakes the accept thread out of accept4; stopping_ has to be set before, or the loop would go
    // round again. After the join no new connection can raise serving_.
    shutdown(listenFd_, SHUT_RDWR);
    acceptThread_.join();
    close(listenFd_);
    // Connection threads are detached; none may outlive the reply they send.
    while (serving_ > 0)
        std::this_thread::yield();
}

void ReferenceServer::Accept()
{
    while (!stopping_) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Counted before the thread exists, so the destructor cannot see zero while a connection
        // is still being handed over.
        ++serving_;
        StartServing(fd);
    }
}

// A detached thread with a small stack, the least a thread per connection
// costs: the default 8 MiB would have every connection map and unmap a stack.
void ReferenceServer::StartServing(int fd)
{
    struct Task {
        ReferenceServer* server;
        int fd;
    };
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256u << 10);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    auto* task = new Task{this, fd};
    const int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            std::unique_ptr<Task> t(static_cast<Task*>(arg));
            t->server->Serve(t->fd);
            --t->server->serving_;
            return nullptr;
        },
        task);
    pthread_attr_destroy(&attr);
    // No thread took over the task, so its memory, the socket and the count are given back here.
    if (rc != 0) {
        delete task;
        close(fd);
        --serving_;
    }
}

void ReferenceServer::Serve(int fd) const
{
    char buffer[16385];
    bool framed = false;
    for (ssize_t n; !framed && (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
        for (ssize_t i = 0; i < n && !framed; ++i)
            framed = buffer[i] == '\0';
    // A client that closes before sending a NUL gets no reply.
    if (framed)
        send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    close(fd);
}

} // namespace bench
