#pragma once

#include <string>

#include <httplib.h>

class result_store;

// What the web pages need of the service: the store, where links point, and the key that signs
// the claim form's tokens.
struct page_site {
    result_store *store = nullptr;
    std::string public_url;
    std::string prefix;     // the public URL's path, "" or "/path"
    std::string route_base; // the prefix as a pattern of the routes
    std::string token_key;
};

// The HTML pages (/, /r/<id>, /compare, /cpu/<name>, /claim/<code>), their JSON and CSV twins
// under /api/v1, the stylesheet and the favicon. `site` must outlive the server.
void add_page_routes(httplib::Server &server, const page_site &site);
