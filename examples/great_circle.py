"""A metric that is not Euclidean: great-circle distance between places given
as [latitude, longitude] in degrees.

The index only ever sees distances, so nothing about the sphere has to be
taught to it: the haversine distance is a metric, and the answers are exact."""

import math
import random

from nearix import NearestNeighborsGNAT, metrics

EARTH_RADIUS_KM = 6371.0

CITIES = {
    "Amsterdam": (52.37, 4.90), "Athens": (37.98, 23.73), "Auckland": (-36.85, 174.76),
    "Bangkok": (13.76, 100.50), "Berlin": (52.52, 13.40), "Bogotá": (4.71, -74.07),
    "Buenos Aires": (-34.60, -58.38), "Cairo": (30.04, 31.24), "Cape Town": (-33.92, 18.42),
    "Chicago": (41.88, -87.63), "Delhi": (28.61, 77.21), "Dublin": (53.35, -6.26),
    "Helsinki": (60.17, 24.94), "Istanbul": (41.01, 28.98), "Jakarta": (-6.21, 106.85),
    "Lagos": (6.52, 3.38), "Lima": (-12.05, -77.04), "Lisbon": (38.72, -9.14),
    "London": (51.51, -0.13), "Los Angeles": (34.05, -118.24), "Madrid": (40.42, -3.70),
    "Mexico City": (19.43, -99.13), "Moscow": (55.76, 37.62), "Mumbai": (19.08, 72.88),
    "Nairobi": (-1.29, 36.82), "New York": (40.71, -74.01), "Oslo": (59.91, 10.75),
    "Paris": (48.86, 2.35), "Reykjavík": (64.15, -21.94), "Rome": (41.90, 12.50),
    "Santiago": (-33.45, -70.67), "São Paulo": (-23.55, -46.63), "Seoul": (37.57, 126.98),
    "Singapore": (1.35, 103.82), "Sydney": (-33.87, 151.21), "Tokyo": (35.68, 139.69),
    "Toronto": (43.65, -79.38), "Vancouver": (49.28, -123.12), "Vienna": (48.21, 16.37),
    "Warsaw": (52.23, 21.01),
}  # fmt: skip


def great_circle_km(a: list[float], b: list[float]) -> float:
    """Haversine distance between two [latitude, longitude] points in degrees."""
    lat1, lon1 = math.radians(a[0]), math.radians(a[1])
    lat2, lon2 = math.radians(b[0]), math.radians(b[1])
    h = (math.sin((lat2 - lat1) / 2) ** 2
         + math.cos(lat1) * math.cos(lat2) * math.sin((lon2 - lon1) / 2) ** 2)
    return 2 * EARTH_RADIUS_KM * math.asin(min(1.0, math.sqrt(h)))


def main() -> None:
    names = list(CITIES)
    index = NearestNeighborsGNAT(degree=4, max_num_pts_per_leaf=4)
    index.set_distance_function(great_circle_km)
    index.add_list([list(CITIES[name]) for name in names])  # point i is names[i]

    here = [47.37, 8.54]  # Zürich
    numbers, _ = index.nearest_k(here, 3)
    print("the 3 cities nearest to Zürich:", ", ".join(names[i] for i in numbers))
    numbers, _ = index.nearest_r(here, 1000.0)
    print("within 1000 km:", ", ".join(names[i] for i in numbers))
    # Just east of the date line: the nearest city lies at longitude +174.76,
    # on the far side of the map for any distance computed on the raw numbers.
    number, _ = index.nearest([-30.0, -178.0])
    km = great_circle_km([-30.0, -178.0], list(CITIES[names[number]]))
    print(f"nearest to 30S 178W: {names[number]}, {km:.0f} km away")

    # The compiled haversine gives the same answers without a Python call per
    # distance. It takes [latitude, longitude] in radians, not degrees, and
    # measures the angle: a radius in km is divided by the Earth's.
    compiled = NearestNeighborsGNAT(degree=4, max_num_pts_per_leaf=4)
    compiled.set_distance_function(metrics.haversine)
    compiled.add_list([[math.radians(x) for x in CITIES[name]] for name in names])
    found, _ = compiled.nearest_r([math.radians(x) for x in here], 1000.0 / EARTH_RADIUS_KM)
    assert found == numbers
    print("within 1000 km, by the compiled haversine:", ", ".join(names[i] for i in found))

    # The same questions about random places, against a scan of all points.
    rng = random.Random(1)
    places = [[math.degrees(math.asin(rng.uniform(-1, 1))), rng.uniform(-180, 180)]
              for _ in range(2000)]
    world = NearestNeighborsGNAT()
    world.set_distance_function(great_circle_km)
    world.add_list(places)
    for _ in range(50):
        q = [math.degrees(math.asin(rng.uniform(-1, 1))), rng.uniform(-180, 180)]
        by_distance = sorted(range(len(places)), key=lambda i: great_circle_km(q, places[i]))
        found, _ = world.nearest_k(q, 5)
        assert [great_circle_km(q, places[i]) for i in found] == \
            [great_circle_km(q, places[i]) for i in by_distance[:5]]
        within, _ = world.nearest_r(q, 500.0)
        assert set(within) == {i for i in by_distance if great_circle_km(q, places[i]) <= 500.0}
    print(f"50 queries over {len(places)} random places agree with a scan of every place")


if __name__ == "__main__":
    main()
