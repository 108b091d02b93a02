"""``python -m tessaline.readers.worker``: a process of the text reader (see ``readers.pool``)."""

from tessaline.readers.pool import serve

if __name__ == "__main__":
    serve()
