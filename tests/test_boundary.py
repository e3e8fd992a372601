"""Where engine threads meet the interpreter: the interpreter lock, finalization, fork, re-entry,
garbage collection and signals.

Every case runs its program in a fresh interpreter (the `run_python` fixture) with a bounded wait,
so that a hang or a crash fails its own test instead of stalling or killing the whole run.
"""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import wait_for
