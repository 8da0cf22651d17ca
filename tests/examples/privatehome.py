"""A private home for a host test: HOME, the XDG folders and TMPDIR in a new
temporary folder, set in this process's environment for the host it runs."""
import atexit
import os
import shutil
import tempfile


def make(prefix):
    home = tempfile.mkdtemp(prefix=prefix)
    atexit.register(shutil.rmtree, home, True)
    for key, sub in (("HOME", ""), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                     ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run"), ("TMPDIR", "tmp")):
        os.environ[key] = os.path.join(home, sub)
        os.makedirs(os.environ[key], mode=0o700, exist_ok=True)
    return home
