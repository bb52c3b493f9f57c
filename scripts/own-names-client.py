#!/usr/bin/env python3
"""The web server's own names against a hostile site DNS (scripts/own-names-dns.py),
for scripts/own-names-check.sh.

    own-names-client.py PORT QUERY_FILE DNS_PID

Prints per figure its count and goal and exits non-zero when one misses it:
requests naming the reverse answer of the instrument's site address served
(goal 0), DNS queries caused by 200 requests with foreign Hosts (goal 0), and
requests by the instrument's own names refused while the resolver is silent
(goal 0), each beside the same run's quiet figure.
"""
import http.client
import os
import signal
import socket
import sys
import time

PORT = int(sys.argv[1])
QUERIES = sys.argv[2]
DNS_PID = int(sys.argv[3])
failures = []


def figure(text, value, good, goal):
    print(f"{'ok  ' if good else 'FAIL'} {text}: {value} (goal {goal})", flush=True)
    if not good:
        failures.append(text)


def status(host, address="127.0.0.1"):
    connection = http.client.HTTPConnection(address, PORT, timeout=30)
    connection.putrequest("GET", "/api/user-manager/device-login-state", skip_host=True)
    connection.putheader("Host", host)
    connection.endheaders()
    answer = connection.getresponse()
    answer.read()
    connection.close()
    return answer.status


def queries():
    with open(QUERIES) as file:
        return sum(1 for _ in file)


for _ in range(120):
    try:
        if status("localhost") == 200:
            break
    except OSError:
        pass
    time.sleep(1)
own = ["localhost", f"localhost:{PORT}", "10.77.0.5", f"10.77.0.5:{PORT}", socket.gethostname(),
       socket.gethostname().split(".")[0] + ".local"]
print(f"     DNS queries while the instrument started: {queries()}")
# The harness itself: the site's DNS answers a reverse query of the site address.
try:
    reverse = socket.gethostbyaddr("10.77.0.5")[0]
except OSError as error:
    reverse = str(error)
figure("the hostile DNS names the site address (the check's own query)", reverse, reverse == "evil.example",
       "evil.example")

quiet = sum(1 for host in own if status(host, "10.77.0.5") == 200)
served = 0
for i in range(20):
    served += 1 if status("evil.example", "10.77.0.5") == 200 else 0
    time.sleep(0.1)
figure(f"requests to the reverse name of the site address served (own names, quiet: {quiet} of {len(own)})",
       f"{served} of 20", served == 0, "0")

before = queries()
for i in range(200):
    status(f"stranger-{i}.example", "10.77.0.5")
    if i % 20 == 0:
        time.sleep(1.1)
figure("DNS queries caused by 200 requests with foreign Hosts", queries() - before, queries() == before, "0")

os.kill(DNS_PID, signal.SIGUSR1)
refused = 0
asked = 0
deadline = time.monotonic() + 10
while time.monotonic() < deadline:
    for host in own:
        asked += 1
        refused += 0 if status(host, "10.77.0.5") == 200 else 1
    time.sleep(0.2)
figure(f"requests by the instrument's own names refused while the resolver is silent (of {asked})", refused,
       refused == 0, "0")
sys.exit(1 if failures else 0)
