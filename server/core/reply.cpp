#include "reply.h"

#include "page.h"

std::string httpok(int head, std::string_view type, std::string_view body) {
    bool join = head == Head::JOIN;
    std::string r = "HTTP/1.1 200 OK\r\nContent-Type: ";
    r += type;
    r += join ? "\r\nContent-length: " : "\r\nContent-Length: ";
    r += std::to_string(body.size());
    r += join ? "\r\nConnection: Closed\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
    r += body;
    return r;
}

std::string joinreply(uint32_t pid, std::string_view rkey) {
    std::string body = "Hello, " + std::to_string(pid);
    if (!rkey.empty())
        body += "\nkey=" + std::string(rkey);
    return httpok(Head::JOIN, "text/html", body);
}

std::string pagereply() {
    return httpok(Head::PLAIN, "text/html; charset=utf-8", indexpage());
}

std::string statusreply() {
    return httpok(Head::PLAIN, "text/html; charset=utf-8", statuspage());
}
