// lockgate-send: sends one request to a lockgate listener, as the hotel
// system does, and prints the answer. For installers checking a PMS link.
#include <asio.hpp>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "lockgate_version.h"

namespace {

const char Usage[] = "Usage: lockgate-send [--host H] [--port P] FILE|-\n"
                     "   or: lockgate-send --version | --help\n"
                     "Sends the bytes of FILE (or of standard input for -) and one NUL to a\n"
                     "server, prints the answer up to its NUL.\n"
                     "  --host H   the server's address (default 127.0.0.1)\n"
                     "  --port P   its TCP port (default 8886)\n"
                     "  --version  print the version and exit\n"
                     "  --help     print this text and exit\n";

struct TArguments {
    std::string Host = "127.0.0.1";
    std::string Port = "8886";
    std::string File;
};

bool ParseArguments(int argc, char** argv, TArguments& args)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--host" || arg == "--port") && i + 1 < argc)
            (arg == "--host" ? args.Host : args.Port) = argv[++i];
        else if (args.File.empty() && (arg == "-" || arg.rfind("--", 0) != 0))
            args.File = arg;
        else
            return false;
    }
    return !args.File.empty();
}

bool ReadRequest(const std::string& file, std::string& request)
{
    std::ostringstream bytes;
    if (file == "-") {
        bytes << std::cin.rdbuf();
    } else {
        std::ifstream in(file, std::ios::binary);
        if (!in)
            return false;
        bytes << in.rdbuf();
    }
    request = bytes.str();
    return true;
}

// The answer up to its NUL, or everything until the server closes.
std::string ReadAnswer(asio::ip::tcp::socket& socket, bool& any)
{
    std::string answer;
    char buffer[4096];
    any = false;
    for (;;) {
        asio::error_code ec;
        size_t n = socket.read_some(asio::buffer(buffer), ec);
        if (n > 0)
            any = true;
        std::string chunk(buffer, n);
        size_t nul = chunk.find('\0');
        if (nul != std::string::npos)
            return answer + chunk.substr(0, nul);
        answer += chunk;
        if (ec)
            return answer;
    }
}

} // namespace

int main(int argc, char** argv)
{
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--help" || first == "-h") {
        std::cout << Usage;
        return 0;
    }
    if (first == "--version") {
        std::cout << "lockgate-send " LOCKGATE_VERSION "\n";
        return 0;
    }
    TArguments args;
    if (!ParseArguments(argc, argv, args)) {
        std::cerr << Usage;
        return 2;
    }
    std::string request;
    if (!ReadRequest(args.File, request)) {
        std::cerr << "lockgate-send: cannot read " << args.File << "\n";
        return 1;
    }
    try {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        asio::connect(socket, asio::ip::tcp::resolver(io).resolve(args.Host, args.Port));
        request.push_back('\0');
        asio::write(socket, asio::buffer(request));
        bool any = false;
        std::string answer = ReadAnswer(socket, any);
        if (!any) {
            std::cerr << "lockgate-send: no answer from " << args.Host << ":" << args.Port << "\n";
            return 1;
        }
        std::cout << answer << std::endl;
        return 0;
    } catch (const std::system_error& e) {
        std::cerr << "lockgate-send: " << args.Host << ":" << args.Port << ": " << e.code().message() << "\n";
        return 1;
    }
}
