// The chair's system prompt at its bounds: 120 persona lines, 40 memory and 12 live items of
// 600 characters each, 3000 characters of question. Built once per chair turn.
#include <benchmark/benchmark.h>

#include <string>

#include "situation_room/chair_prompt.h"

namespace {

std::string sentence(int n, std::size_t length) {
  std::string text = "Line " + std::to_string(n) + " keeps a calm and friendly tone";
  while (text.size() < length) text += " with more words";
  text.resize(length);
  return text;
}

void BM_ChairSystemAtBounds(benchmark::State& state) {
  situation_room::ChairContext context{.name = "Noa", .pronoun = "You are she/her."};
  for (int i = 0; i < 200; ++i) context.persona += (i % 3 ? "- " : "") + sentence(i, 600) + "\n";
  for (int i = 0; i < 40; ++i) context.memory.push_back(sentence(i, 600));
  for (int i = 0; i < 12; ++i) context.live.push_back(sentence(i, 600));
  const std::string question(3000, 'q');
  for (auto _ : state) benchmark::DoNotOptimize(situation_room::chair_system("vuzevezor-aruz", false, question, context));
}
BENCHMARK(BM_ChairSystemAtBounds)->Unit(benchmark::kMicrosecond);

void BM_SpeechSafeLine(benchmark::State& state) {
  const std::string line = sentence(1, 600);
  for (auto _ : state) benchmark::DoNotOptimize(situation_room::speech_safe(line));
}
BENCHMARK(BM_SpeechSafeLine)->Unit(benchmark::kMicrosecond);

}  // namespace
