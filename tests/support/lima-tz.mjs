// Puts the test process in Lima time, so the local date and Nairobi's differ for most of the day.
process.env.TZ = "America/Lima";
