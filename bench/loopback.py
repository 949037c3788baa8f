"""What the load scripts share: free ports on 127.0.0.1, a bounded wait for a listener, and a
server started on the realistic household fixture.

The scripts import it from their own folder (python3 puts a script's folder on the path).
"""
import os
import socket
import subprocess
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, tries=300):
    """Waits until something listens on the port, at most tries × 50 ms; exits otherwise."""
    for _ in range(tries):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on {port}")


def start_fixture_server(fixture_writer, binary, directory, cwd=None, **extra):
    """Writes the household fixture into directory/data and starts the server on it.

    The server listens on a free port, its LLM server is a closed port and the home automation
    loop is off; extra adds or overrides variables. The server's log is directory/server.log.
    Returns the process and its port once it listens; the caller stops the process.
    """
    os.makedirs(f"{directory}/data", exist_ok=True)
    subprocess.run([fixture_writer, f"{directory}/data/store.json"], check=True)
    port = free_port()
    env = dict(os.environ, ORVANE_ADDR=f"127.0.0.1:{port}",
               ORVANE_DATA=f"{directory}/data/store.json",
               ORVANE_RAG_DATA=f"{directory}/data/rag.json",
               ORVANE_DEBUG_DIR=f"{directory}/data/debug",
               OLLAMA_URL=f"http://127.0.0.1:{free_port()}", HOME_AUTOMATION_INTERVAL="0")
    env.update(extra)
    server = subprocess.Popen([binary], env=env, stderr=open(f"{directory}/server.log", "w"),
                              cwd=cwd)
    try:
        wait_port(port)
    except SystemExit:
        server.kill()
        server.wait()
        raise
    return server, port
