"""``python -m tessaline``: the same command as the installed ``tessaline`` script."""

import sys

from .cli import main

sys.exit(main())
