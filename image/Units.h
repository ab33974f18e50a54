// The library's one value of pi and the factor from degrees to radians.
#ifndef TANDEM_IMAGE_UNITS_H
#define TANDEM_IMAGE_UNITS_H

namespace image {

constexpr double kPi = 3.141592653589793;
constexpr double kDegree = kPi / 180;

} // namespace image

#endif
