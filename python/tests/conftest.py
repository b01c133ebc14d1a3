import os

import pytest


def corpus_documents():
    """Paths of the real JSON documents, or an empty list when the corpus is absent."""
    folder = os.path.join(os.environ.get("TULVEX_CORPUS_DIR", ""), "json")
    if not os.path.isdir(folder):
        return []
    return sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".json"))


@pytest.fixture
def hexbytes():
    """Bytes from hex text; blanks between bytes are allowed."""
    return lambda text: bytes.fromhex(text.replace(" ", ""))
