# shellcheck shell=bash
# Loopback ports for the scripts' private servers; sourced.

# free_ports N [TAKEN...]: N distinct loopback ports that nothing listens on
# and that are not among TAKEN. Taken below the kernel's ephemeral range so
# that outgoing connections do not reuse them meanwhile.
free_ports() {
  python3 - "$@" <<'PY'
import random, socket, sys
want, taken, found = int(sys.argv[1]), set(map(int, sys.argv[2:])), []
for _ in range(200 * want):
    if len(found) == want:
        break
    port = random.randint(20000, 32000)
    if port in taken or port in found:
        continue
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        s.close()
    found.append(port)
if len(found) < want:
    sys.exit("no free ports found")
print(" ".join(map(str, found)))
PY
}

# free_port_block A B: a port BASE with BASE..BASE+A-1 and BASE+100..BASE+100+B-1
# all free (a public port with the instances' after it, and their operations
# ports), below the ephemeral range.
free_port_block() {
  python3 - "$1" "$2" <<'PY'
import random, socket, sys
a, b = int(sys.argv[1]), int(sys.argv[2])
def free(p):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p)); return True
    except OSError:
        return False
    finally:
        s.close()
for _ in range(500):
    base = random.randint(20000, 31000)
    if all(free(p) for p in range(base, base + a)) and \
       all(free(p) for p in range(base + 100, base + 100 + b)):
        print(base); sys.exit(0)
sys.exit("no free ports")
PY
}

# tcp_answers PORT: something accepts connections on 127.0.0.1:PORT.
tcp_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# readyz_ok PORT: the service's operations listener on PORT says it is ready.
readyz_ok() { [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1/readyz")" = 200 ]; }
