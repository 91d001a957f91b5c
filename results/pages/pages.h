#pragma once

#include <httplib.h>

#include "results/site.h"

// The web pages and their JSON and CSV twins, a file each under results/pages/. Each handler
// reads the request, gathers the page's view from the store and renders it.

void home_page(const site &s, const httplib::Request &req, httplib::Response &res);
void rankings_api(const site &s, const httplib::Request &req, httplib::Response &res);

void run_page(const site &s, const httplib::Request &req, httplib::Response &res);

void compare_page(const site &s, const httplib::Request &req, httplib::Response &res);
void compare_api(const site &s, const httplib::Request &req, httplib::Response &res, bool csv);

void processor_page(const site &s, const httplib::Request &req, httplib::Response &res);
void processor_api(const site &s, const httplib::Request &req, httplib::Response &res);

struct intake;
// POST /r/<id>/report: a visitor's report of a run (report.cpp).
void report_run(intake &in, const httplib::Request &req, httplib::Response &res);
void model_page(const site &s, const httplib::Request &req, httplib::Response &res);
void model_api(const site &s, const httplib::Request &req, httplib::Response &res);

void claim_page(const site &s, const httplib::Request &req, httplib::Response &res);
void claim_edit(const site &s, const httplib::Request &req, httplib::Response &res);

void send_stylesheet(httplib::Response &res);
void send_favicon(httplib::Response &res);
