"""Debian's nginx in front of a kestrun-results on loopback, configured by the README's own block
(section "On the internet"), so that the configuration tested is the one the README recommends:
only its listen lines and the service's port in proxy_pass are replaced. nginx runs unprivileged
(as nobody when the test runs as root), with its prefix, configuration, pid, logs and temporary
files in a folder of its own, and in the foreground, so that it ends with the test."""
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from service_support import free_port

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
# The README's block is the first indented one after the line that names the test.
BLOCK_AFTER = "the test `results_nginx` runs this block"
# What the README's block leaves to the main configuration: every connection through nginx takes
# two descriptors, the client's and the service's.
MAIN = """worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
worker_rlimit_nofile 8192;
events {{ worker_connections 4096; }}
http {{
    access_log {prefix}/access.log;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
{block}
}}
"""


def readme_block(path=README):
    """The README's nginx configuration, as it is printed there."""
    with open(path) as f:
        lines = f.read().split("\n")
    start = next(i for i, line in enumerate(lines) if BLOCK_AFTER in line) + 1
    while not lines[start].startswith("    "):
        start += 1
    block = []
    for line in lines[start:]:
        if line and not line.startswith("    "):
            break
        block.append(line)
    return "\n".join(block).rstrip() + "\n"


def nginx_binary():
    """Debian's nginx (in /usr/sbin, which a user's PATH may lack), or None."""
    found = shutil.which("nginx") or "/usr/sbin/nginx"
    return found if os.access(found, os.X_OK) else None


def loopback_configuration(block, port, service_port):
    """The README's block listening on 127.0.0.1:port alone (its ports 80 and 443 need root, and
    443 a certificate) and proxying to the service's port; raises ValueError when the block no
    longer has what is replaced."""
    listens = re.findall(r"\blisten [^;]*;", block)
    if not listens or "proxy_pass http://127.0.0.1:8080;" not in block:
        raise ValueError("the README's nginx block has no listen or no proxy_pass to "
                         "127.0.0.1:8080:\n" + block)
    block = block.replace(listens[0], "listen 127.0.0.1:%d;" % port, 1)
    for other in listens[1:]:
        block = block.replace(other, "", 1)
    return block.replace("proxy_pass http://127.0.0.1:8080;",
                         "proxy_pass http://127.0.0.1:%d;" % service_port)


class Nginx:
    """nginx on 127.0.0.1:port in front of the service on service_port, ready to accept."""

    def __init__(self, service_port, port=None):
        self.port = port or free_port()
        self.prefix = tempfile.mkdtemp(prefix="kestrun-nginx-")
        configuration = os.path.join(self.prefix, "nginx.conf")
        with open(configuration, "w") as f:
            f.write(MAIN.format(prefix=self.prefix, block=loopback_configuration(
                readme_block(), self.port, service_port)))
        command = [nginx_binary() or "nginx", "-e",
                   os.path.join(self.prefix, "error.log"), "-p", self.prefix, "-c",
                   configuration, "-g", "daemon off;"]
        if os.getuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chmod(self.prefix, 0o755)
            os.chown(self.prefix, nobody.pw_uid, nobody.pw_gid)
            os.chown(configuration, nobody.pw_uid, nobody.pw_gid)
            command = ["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
                       "--clear-groups"] + command
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        deadline = time.time() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if time.time() > deadline or self.process.poll() is not None:
                    self.stop()
                    raise RuntimeError("nginx did not start: " + self.errors())

    def errors(self):
        try:
            with open(os.path.join(self.prefix, "error.log")) as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        """Ends nginx (its master ends its worker) and removes its folder."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.prefix, ignore_errors=True)
