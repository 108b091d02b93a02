"""``python -m tessaline._textworker``: a process of the text reader (see ``_textpool``)."""

from tessaline._textpool import serve

if __name__ == "__main__":
    serve()
