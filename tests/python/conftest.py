import pytest

import _nearix


@pytest.fixture
def index():
    return _nearix.NearestNeighborsGNAT()
